// logind session records through activeSessions: the bytes cut at each
// "\0\0" into up to 64 records. Whatever they hold, the check never fails on
// readable records, names only the four kinds of session, each name valid
// UTF-8 within its limit and at most kMaxTerminalNames terminals, and the
// reason built from the names fits a history line.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "busy/busy.h"
#include "fuzz/fuzz_support.h"
#include "history/history.h"

namespace noctwake {
namespace {

constexpr std::string_view kTerminal = "终端会话 ";

bool plainTerminalName(std::string_view name) {
  if (name.ends_with("…")) name.remove_suffix(std::string_view("…").size());
  if (name.empty() || name.size() > kMaxTTYName) return false;
  for (char c : name) {
    if (c <= ' ' || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace
}  // namespace noctwake

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace noctwake;
  const fuzzHost& host = fuzzEnv();
  const std::string dir = host.Root + "/proc/1/root/run/systemd/sessions";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec) fuzzDie("mkdir " + dir);

  std::string_view input = asText(data, size);
  int n = 0;
  while (n < 64) {
    const size_t cut = input.find(std::string_view("\0\0", 2));
    writeFuzzFile(dir + "/" + std::to_string(n++), input.substr(0, cut));
    if (cut == std::string_view::npos) break;
    input.remove_prefix(cut + 2);
  }

  busyEnv env{host.Root + "/proc", std::chrono::milliseconds(60000)};
  std::vector<std::string> busy;
  const error err = activeSessions(env, std::chrono::steady_clock::now() + std::chrono::hours(1), busy);
  FUZZ_CHECK(!err, "readable records failed: %s", err.text().c_str());

  size_t terminals = 0;
  for (const std::string& name : busy) {
    FUZZ_CHECK(validUTF8(name), "invalid UTF-8 in %s", name.c_str());
    if (name.starts_with(kTerminal)) {
      ++terminals;
      FUZZ_CHECK(plainTerminalName(std::string_view(name).substr(kTerminal.size())), "terminal name %s",
                 name.c_str());
    } else {
      FUZZ_CHECK(name == "SSH 会话" || name == "远程会话" || name == "登录会话", "unknown name %s", name.c_str());
    }
  }
  FUZZ_CHECK(terminals <= kMaxTerminalNames, "%zu terminals named", terminals);
  FUZZ_CHECK(busy.size() <= kMaxTerminalNames + 3, "%zu names", busy.size());
  for (size_t i = 0; i < busy.size(); ++i) {
    for (size_t j = i + 1; j < busy.size(); ++j) FUZZ_CHECK(busy[i] != busy[j], "%s named twice", busy[i].c_str());
  }

  // The reason as the postponement records it fits a history line whole.
  const std::string reason = joinNames(busy);
  const std::string line = postponeEvent(host.Env.Now(), host.Env.Now(), reason);
  FUZZ_CHECK(line.size() < kHistoryMaxLineBytes, "a line of %zu bytes", line.size());
  FUZZ_CHECK(nlohmann::json::parse(line)["reason"] == reason, "the reason was cut: %s", line.c_str());
  return 0;
}
