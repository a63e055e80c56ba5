// The host-file parsers on any bytes: the first byte picks the file, the rest
// is its text. Each result is checked against a reading written apart from
// the parser's (lines split once, values compared by text), so a parser that
// drifts from its rule is caught, not only one that crashes.
#include <cstddef>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "hostfile/host_files.h"

namespace noctwake {
namespace {

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }

std::string_view blanksTrimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The decimal's value when it is digits alone and fits; -1 otherwise.
int64_t digitsValue(std::string_view s) {
  if (s.empty()) return -1;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || v > (INT64_MAX - (c - '0')) / 10) return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

void adjtime(std::string_view text) {
  const adjtimeFile got = parseAdjtime(text);
  const std::vector<std::string_view> lines = splitLines(text);
  // A third line exists once two line breaks came before it.
  size_t breaks = 0;
  for (char c : text) breaks += c == '\n';
  const std::string_view third = breaks >= 2 && lines.size() >= 3 ? lines[2] : std::string_view();
  FUZZ_CHECK(got.ThirdLine == third, "third line");
  const auto want = startsWith(third, "LOCAL") ? adjtimeFile::scale::local
                    : startsWith(third, "UTC") ? adjtimeFile::scale::utc
                                               : adjtimeFile::scale::unstated;
  FUZZ_CHECK(got.Scale == want, "scale of %s", std::string(third).c_str());
}

void scheduled(std::string_view text) {
  const scheduledShutdownFile got = parseScheduledShutdown(text);
  int64_t usec = -1;
  std::string mode;
  for (std::string_view line : splitLines(text)) {
    if (startsWith(line, "USEC=")) {
      const int64_t v = digitsValue(blanksTrimmed(line.substr(5)));
      usec = v > 0 ? v : -1;
    } else if (startsWith(line, "MODE=")) {
      mode = std::string(blanksTrimmed(line.substr(5)));
    }
  }
  if (usec >= 0) {
    FUZZ_CHECK(got.Usec && *got.Usec == usec, "usec");
    FUZZ_CHECK(got.seconds() == usec / 1'000'000, "seconds");
  } else if (got.Usec) {
    FUZZ_CHECK(*got.Usec > 0, "a positive count");
  }
  FUZZ_CHECK(got.seconds() >= -1, "seconds");
  FUZZ_CHECK(got.Mode == mode, "mode");
}

void wakealarm(std::string_view text) {
  const wakealarmFile got = parseWakealarm(text);
  if (got.Kind != wakealarmFile::kind::pending) {
    FUZZ_CHECK(got.Seconds == 0, "seconds without an alarm");
    return;
  }
  // Written back without its sign and leading zeros, the count is in the text.
  std::string back = std::to_string(got.Seconds);
  if (back[0] == '-') back.erase(0, 1);
  FUZZ_CHECK(text.find(back) != std::string_view::npos, "count %lld", static_cast<long long>(got.Seconds));
}

void procFiles(std::string_view text) {
  if (auto boot = parseBootTime(text)) FUZZ_CHECK(*boot >= 0, "boot time");
  if (auto up = parseUptime(text)) {
    FUZZ_CHECK(*up >= 0, "uptime");
    FUZZ_CHECK(startsWith(text, std::to_string(*up)) || text.front() == '0', "uptime text");
  }
}

}  // namespace
}  // namespace noctwake

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: noctwake::adjtime(text); break;
    case 1: noctwake::scheduled(text); break;
    case 2: noctwake::wakealarm(text); break;
    default: noctwake::procFiles(text); break;
  }
  return 0;
}
