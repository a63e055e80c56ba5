/*
 * Turns event reports into JSON and posts them with curl from a background thread. The function
 * that startNotifier returns only queues a report, so its caller does not wait for the network;
 * the thread takes reports in order and retries each before it logs a failure. eventHook and
 * powerOffNoticeLook make the reports, from the history and from the pending power-off. An empty
 * Kind means there is nothing to send.
 */
#include "notify/notify.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/file_write.h"
#include "base/log.h"
#include "history/history.h"
#include "json/json.h"
#include "proc/subprocess.h"

namespace noctwake {

namespace {

// The text of a quoted curl config value.
std::string curlQuoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    // A raw line break would end the setting, so it is written as a backslash and an n.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Mu guards Queue; the other fields are set before the thread starts. Env is held by reference and
// must outlive the thread.
struct sender {
  const hostEnv& Env;
  notifyTarget Target;
  std::chrono::milliseconds Pause;
  std::mutex Mu;
  std::condition_variable Ready;
  std::deque<eventReport> Queue;

  void push(const eventReport& r) {
    std::lock_guard lock(Mu);
    if (Queue.size() >= kNotifyQueue) Queue.pop_front();  // the oldest gives way
    Queue.push_back(r);
    Ready.notify_one();
  }

  error sendOnce(const std::string& body) {
    // The file keeps the URL and the body off curl's command line. Its name differs only by
    // process, which relies on loop() sending one report at a time.
    const std::string config = Env.VarDir + "/.notify-" + std::to_string(::getpid()) + ".curlrc";
    if (error e = writeTempFile(config, curlConfig(Target, body))) return e;
    const auto limit = std::min<std::chrono::milliseconds>(Env.ToolTimeLimit, std::chrono::seconds(10));
    // curl takes 0 as no limit, so 500 ms becomes 1, not 0; 2500 ms becomes 2.
    const std::string secs = std::to_string(std::max<long long>(1, limit.count() / 1000));
    // -q has to come first to skip the default curl config. --fail turns an HTTP error status into
    // a failed run, which loop() retries. The two extra seconds let curl's own time-out end the
    // run first.
    const runOutcome run = runProgram("curl", {"-q", "-sS", "--fail", "--max-time", secs, "--proto", "=http,https",
                                               "-o", "/dev/null", "-K", config},
                                      Env.SearchPath, limit + std::chrono::seconds(2));
    ::unlink(config.c_str());
    return run.Err ? runError(run) : error();
  }

  void loop() {
    for (;;) {
      eventReport r;
      {
        std::unique_lock lock(Mu);
        Ready.wait(lock, [this] { return !Queue.empty(); });
        // Taken out under the lock but sent without it, so a slow server does not hold up push().
        r = std::move(Queue.front());
        Queue.pop_front();
      }
      const std::string body = notifyBody(r, Target);
      for (int tried = 1;; ++tried) {
        const error err = sendOnce(body);
        if (!err) break;
        if (tried >= kNotifyTries) {
          logLine("通知发送失败（" + redactedURL(Target.URL) + "）：" + err.text());
          break;
        }
        // The waits grow as Pause, twice Pause and so on; none follows the last try.
        std::this_thread::sleep_for(Pause * tried);
      }
    }
  }
};

}  // namespace

bool parseNotifyURL(std::string_view value, notifyTarget& out) {
  const bool http = value.rfind("http://", 0) == 0, https = value.rfind("https://", 0) == 0;
  if (!http && !https) return false;
  const size_t hostAt = http ? 7 : 8;
  if (value.size() <= hostAt || value[hostAt] == '/' || value.find_first_of(" \t\r\n\"") != std::string_view::npos) {
    return false;
  }
  const size_t hash = value.find('#');
  // With host/a#b after the scheme, the URL ends in host/a and the topic is b. Without a hash,
  // substr(0, npos) keeps the whole value.
  out.URL = std::string(value.substr(0, hash));
  out.Topic = hash == std::string_view::npos ? "" : std::string(value.substr(hash + 1));
  return true;
}

std::string redactedURL(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "…";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Drops a user name and password. The path is cut off first, so an @ in it is not mistaken for
  // this one: u:p@h:80/x leaves h:80.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(url.substr(0, scheme + 3)) + std::string(rest) + "/…";
}

std::string notifyBody(const eventReport& r, const notifyTarget& t) {
  std::string out;
  jsonObject o(out);
  o.text("event", r.Kind).text("message", r.Message);
  o.value("priority") += std::to_string(r.Priority);
  o.text("title", r.Title).textOmitEmpty("topic", t.Topic);
  o.close();
  return out;
}

std::string curlConfig(const notifyTarget& t, std::string_view body) {
  return "url = " + curlQuoted(t.URL) + "\nrequest = \"POST\"\nheader = \"Content-Type: application/json\"\n" +
         "data-binary = " + curlQuoted(body) + "\n";
}

std::function<void(const eventReport&)> startNotifier(const hostEnv& env, notifyTarget target,
                                                      std::chrono::milliseconds pause) {
  // Not freed: the detached thread and the returned function use it until the process ends.
  auto* s = new sender{env, std::move(target), pause, {}, {}, {}};
  std::thread([s] { s->loop(); }).detach();
  return [s](const eventReport& r) {
    if (!r.Kind.empty()) s->push(r);
  };
}

std::function<void()> powerOffNoticeLook(const cycle& c, std::function<void(const eventReport&)> send) {
  // told lives in the closure and carries over from look to look, so that one off instant is told
  // once.
  return [&c, send = std::move(send), told = int64_t{0}]() mutable {
    // The power-off the host holds, not one that failed to be scheduled.
    const eventReport r = powerOffSoon(c.get().OffAt / kSecond, unixSeconds(c.env().Now()), told);
    if (!r.Kind.empty()) send(r);
  };
}

std::function<void(std::string_view)> eventHook(const hostEnv& env, bool logLines,
                                                std::function<void(const eventReport&)> send) {
  return [&env, logLines, send = std::move(send)](std::string_view event) {
    // Skips reading the history when nobody would use the report.
    if (!logLines && !send) return;
    const int64_t now = unixSeconds(env.Now());
    const eventReport r = reportEvent(event, readHistory(env, now - kHistoryReplySpan / kSecond), now);
    if (logLines && !r.Log.empty()) logLine(r.Log);
    if (send) send(r);
  };
}

}  // namespace noctwake
