// A journal's bytes through the history's readers and its writer. The first
// byte repeats the rest (up to 255 times, so files over the line and read
// limits come up). The reply is always valid JSON and UTF-8, each event in
// it an object with "at" and "event" written as the service writes JSON;
// the boot rule never fails; and after one event the file keeps its bounds:
// at most kHistoryMaxLines lines, each within kHistoryMaxLineBytes, the new
// event last, or the bytes kept aside in history.jsonl.bad.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "base/read_file.h"
#include "history/history.h"
#include "json/json_read.h"

namespace noctwake {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The reader matches member names as the service's JSON reader does, by case
// folding; for these ASCII names that is ASCII case.
bool stringMember(const nlohmann::json& o, std::string_view name) {
  for (const auto& [key, value] : o.items()) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return (a | 0x20) == b; }) &&
        value.is_string()) {
      return true;
    }
  }
  return false;
}

}  // namespace
}  // namespace noctwake

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace noctwake;
  const hostEnv& env = fuzzEnv().Env;
  std::string_view input = asText(data, size);
  const size_t times = input.empty() ? 0 : static_cast<unsigned char>(input[0]);
  if (!input.empty()) input.remove_prefix(1);
  std::string journal;
  for (size_t i = 0; i < std::max<size_t>(times, 1); ++i) journal += input;
  const std::string path = env.historyFile();
  const std::string bad = historyBadFile(env);
  ::unlink(bad.c_str());
  writeFuzzFile(path, journal);

  const std::string reply = historyReply(env);
  FUZZ_CHECK(validUTF8(reply), "invalid UTF-8 in the reply");
  const nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
  FUZZ_CHECK(!j.is_discarded() && j.is_object() && j.contains("events") && j["events"].is_array(), "reply %s",
             reply.c_str());
  for (const std::string& line : readHistory(env, INT64_MIN)) {
    const nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
    FUZZ_CHECK(e.is_object() && stringMember(e, "at") && stringMember(e, "event"), "event %s", line.c_str());
    // Already in the written form: writing it again changes nothing.
    std::string again;
    FUZZ_CHECK(!rewriteJSON(line, again) && again == line, "not in the written form: %s", line.c_str());
  }
  (void)bootByAlarm(env, 1797319800);

  const std::string event = stopEvent(env.Now(), false);
  const error err = appendHistory(env, event);
  FUZZ_CHECK(!err, "append failed: %s", err.text().c_str());
  const std::string after = slurp(path);
  FUZZ_CHECK(after.ends_with(event + "\n"), "the event is not last");
  struct stat st;
  if (::stat(bad.c_str(), &st) == 0) {
    FUZZ_CHECK(slurp(bad) == journal, "the copy kept differs");
    FUZZ_CHECK(after.find('\n') != std::string::npos && after.starts_with("{\"at\":") &&
                   after.find("\"event\":\"reset\"") != std::string::npos,
               "no reset event: %s", after.substr(0, 200).c_str());
  }
  FUZZ_CHECK(after.size() <= kMaxFileSize, "a file of %zu bytes", after.size());
  size_t lines = 0, from = 0;
  while (from < after.size()) {
    size_t nl = after.find('\n', from);
    if (nl == std::string::npos) nl = after.size();
    FUZZ_CHECK(nl - from + 1 <= kHistoryMaxLineBytes, "a line of %zu bytes", nl - from + 1);
    ++lines;
    from = nl + 1;
  }
  FUZZ_CHECK(lines <= kHistoryMaxLines, "%zu lines", lines);
  return 0;
}
