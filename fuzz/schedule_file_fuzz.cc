// The schedule file's bytes through loadSchedule, and readJSONRecord with
// every option set: each reading agrees with the reference (odd text as
// U+FFFD, through nlohmann/json), the stricter readings accept only what the
// looser ones accept, with the same values, every text read is valid UTF-8,
// and what loads writes back and reads again unchanged.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/json_read.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/json_reference.h"
#include "schedule/day_clocks.h"
#include "schedule/plan.h"
#include "schedule/schedule_file.h"

namespace noctwake {
namespace {

struct decoded {
  error Err;
  dailySchedule S;
};

decoded read(std::string_view input, unknownMembers unknown, afterValue after) {
  decoded d;
  const std::array<jsonField, 4> fields{{
      {"rtc", &d.S.RTC},
      {"wakeTime", &d.S.WakeTime},
      {"offTime", &d.S.OffTime},
      {"enabled", &d.S.Enabled},
  }};
  d.Err = readJSONRecord(input, fields, unknown, after);
  if (d.Err) FUZZ_CHECK(d.S == dailySchedule{}, "a failed read changed the record");
  FUZZ_CHECK(validUTF8(d.S.RTC) && validUTF8(d.S.WakeTime) && validUTF8(d.S.OffTime), "invalid UTF-8 read");

  static const std::vector<referenceField> kFields = {
      {"rtc", true}, {"wakeTime", true}, {"offTime", true}, {"enabled", false}};
  const referenceResult ref = referenceRead(input, kFields, unknown, after);
  if (ref.Comparable) {
    FUZZ_CHECK(ref.Ok == !d.Err, "reader %s, reference %s (reject=%d onlySpace=%d): %s",
               d.Err ? "failed" : "passed", ref.Ok ? "passes" : "fails", unknown == unknownMembers::reject,
               after == afterValue::onlySpace, d.Err.text().c_str());
    dailySchedule want;
    std::string* texts[] = {&want.RTC, &want.WakeTime, &want.OffTime};
    for (size_t i = 0; i < 3; ++i) {
      if (ref.Values[i]) *texts[i] = std::get<std::string>(*ref.Values[i]);
    }
    if (ref.Values[3]) want.Enabled = std::get<bool>(*ref.Values[3]);
    FUZZ_CHECK(d.S == want, "the values differ from the reference's");
  }
  return d;
}

// `strict` may refuse more than `loose`, never accept more or read otherwise.
void checkStricter(const decoded& strict, const decoded& loose, const char* what) {
  if (strict.Err) return;
  FUZZ_CHECK(!loose.Err, "%s: only the stricter reading accepts: %s", what, loose.Err.text().c_str());
  FUZZ_CHECK(strict.S == loose.S, "%s: the readings differ", what);
}

}  // namespace
}  // namespace noctwake

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace noctwake;
  std::string_view input = asText(data, size);
  const hostEnv& env = fuzzEnv().Env;

  decoded rejectIgnore = read(input, unknownMembers::reject, afterValue::ignore);
  decoded rejectSpace = read(input, unknownMembers::reject, afterValue::onlySpace);
  decoded skipIgnore = read(input, unknownMembers::skip, afterValue::ignore);
  decoded skipSpace = read(input, unknownMembers::skip, afterValue::onlySpace);
  checkStricter(rejectSpace, rejectIgnore, "trailing bytes, unknown members refused");
  checkStricter(skipSpace, skipIgnore, "trailing bytes, unknown members skipped");
  checkStricter(rejectIgnore, skipIgnore, "unknown members, trailing bytes ignored");
  checkStricter(rejectSpace, skipSpace, "unknown members, only space after");
  // What the strict reading takes is JSON once its odd text is replaced
  // (nlohmann refuses a number beyond a double, which the reader skips).
  if (!skipSpace.Err && referenceRead(input, {}, unknownMembers::skip, afterValue::onlySpace).Comparable) {
    FUZZ_CHECK(nlohmann::json::accept(referenceText(input)), "accepted text that is not JSON");
  }

  writeFuzzFile(env.scheduleFile(), input);
  dailySchedule loaded = loadSchedule(env);
  dailySchedule want = skipSpace.Err || !skipSpace.S.Enabled ? dailySchedule{} : skipSpace.S;
  if (want.Enabled) {
    // Day members: any well-formed value; only a readable list counts.
    jsonTextList offDays, wakeDays;
    const std::array<jsonField, 2> days{{{"offDays", &offDays}, {"wakeDays", &wakeDays}}};
    FUZZ_CHECK(!readJSONRecord(input, days, unknownMembers::skip, afterValue::onlySpace),
               "the day members fail a record that reads");
    want.OffDays = storedWeekdays(offDays);
    want.WakeDays = storedWeekdays(wakeDays);
    // A day's own times: any well-formed value; only a readable object counts.
    jsonRaw offTimes, wakeTimes;
    const std::array<jsonField, 2> times{{{"offTimes", &offTimes}, {"wakeTimes", &wakeTimes}}};
    FUZZ_CHECK(!readJSONRecord(input, times, unknownMembers::skip, afterValue::onlySpace),
               "the day times fail a record that reads");
    want.OffTimes = storedDayClocks(offTimes);
    want.WakeTimes = storedDayClocks(wakeTimes);
    // The owner's changes: a pause and a date of the wrong type fail the record.
    jsonRaw nextOff;
    bool paused = false;
    std::string awayUntil;
    const std::array<jsonField, 3> plan{{{"nextOff", &nextOff}, {"paused", &paused}, {"awayUntil", &awayUntil}}};
    if (readJSONRecord(input, plan, unknownMembers::skip, afterValue::onlySpace)) {
      want = dailySchedule{};
    } else {
      want.NextOff = storedNextOff(nextOff);
      want.Paused = paused;
      int64_t awayDays = 0;
      want.AwayUntil = parseDate(awayUntil, awayDays) ? awayUntil : "";
    }
  }
  FUZZ_CHECK(loaded == want, "loadSchedule disagrees with the file's reading");

  // The file form reads back as the same record (the texts are valid UTF-8,
  // so the writer keeps them as they are).
  if (loaded.Enabled) {
    std::string text = toJSON(loaded);
    if (loaded.OffDays == kEveryDay && loaded.WakeDays == kEveryDay && !anyDayClock(loaded.OffTimes) &&
        !anyDayClock(loaded.WakeTimes) && !loaded.NextOff.on() && !loaded.Paused && loaded.AwayUntil.empty()) {
      decoded again = read(text, unknownMembers::reject, afterValue::onlySpace);
      FUZZ_CHECK(!again.Err && again.S == loaded, "the file form does not read back: %s", text.c_str());
    }
    writeFuzzFile(env.scheduleFile(), text);
    FUZZ_CHECK(loadSchedule(env) == loaded, "the file form does not load back: %s", text.c_str());
  }
  return 0;
}
