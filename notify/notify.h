// The owner's notifications (NOCTWAKE_NOTIFY_URL): an HTTP POST of a small
// JSON body per notice, sent by curl through the bounded runner, on a thread
// of its own so that arming never waits for it. At most kNotifyQueue notices
// wait; each is tried kNotifyTries times, every try within the tool time
// limit (and at most 10 s). The log names the URL without its secret parts.
#ifndef NOCTWAKE_NOTIFY_NOTIFY_H_
#define NOCTWAKE_NOTIFY_NOTIFY_H_

#include <chrono>
#include <string>
#include <string_view>

#include "notify/report.h"
#include "keeper/cycle.h"
#include "proc/host_env.h"

namespace noctwake {

constexpr size_t kNotifyQueue = 16;
constexpr int kNotifyTries = 3;

// Where and how to send: the URL as set, split at its fragment, which names
// an ntfy topic (https://ntfy.sh/#my-topic) and is never sent.
struct notifyTarget {
  std::string URL;    // without the fragment
  std::string Topic;  // the fragment; empty: none
};

// The target of a setting's value; false for a value that is no http or
// https URL (the setting is then ignored, with one log line).
bool parseNotifyURL(std::string_view value, notifyTarget& out);

// scheme://host[:port]/… : no user, password, path, query or fragment.
std::string redactedURL(std::string_view url);

// {"event":...,"message":...,"priority":N,"title":...[,"topic":...]}: read as
// it is by Gotify (/message?token=...), ntfy's JSON publishing (the server's
// root URL and a topic) and a Home Assistant webhook (trigger.json.message).
std::string notifyBody(const eventReport& r, const notifyTarget& t);

// curl's config text for one POST (read with -K, so the URL stays out of
// the process list).
std::string curlConfig(const notifyTarget& t, std::string_view body);

// Starts the sender; returns the function that queues a report's notice
// (a report without one is passed over). Lives until the process ends.
std::function<void(const eventReport&)> startNotifier(const hostEnv& env, notifyTarget target,
                                                      std::chrono::milliseconds pause = std::chrono::seconds(5));

// With NOCTWAKE_NOTIFY_POWEROFF=on, one of the service's ticks: each call
// sends the notice of a power-off 10 minutes or less ahead, once per off instant.
std::function<void()> powerOffNoticeLook(const cycle& c, std::function<void(const eventReport&)> send);

// The hook hostEnv::Recorded: logs each event's line (unless quiet) and
// hands its notice to send (which may be empty).
std::function<void(std::string_view)> eventHook(const hostEnv& env, bool logLines,
                                                std::function<void(const eventReport&)> send);

}  // namespace noctwake

#endif  // NOCTWAKE_NOTIFY_NOTIFY_H_
