#include "watch/change_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace noctwake {

namespace {

// Entries made, removed or renamed, and the directory itself going away.
constexpr unsigned kEntryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// What a file's reading also depends on: its bytes and its mode.
constexpr unsigned kContentEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
// On a file itself: a rename over it or its removal shows as IN_ATTRIB (its
// link count drops) on the old inode.
constexpr unsigned kFileEvents = kContentEvents | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

changeWatch::changeWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

changeWatch::~changeWatch() {
  if (fd_ >= 0) ::close(fd_);
}

int changeWatch::add(target t) {
  slots_.emplace_back();
  const int index = static_cast<int>(slots_.size() - 1);
  retarget(index, std::move(t));
  return index;
}

void changeWatch::retarget(int index, target t) {
  slot& s = slots_[static_cast<std::size_t>(index)];
  s.Path = t.Dir + "/" + t.Name;
  s.T = std::move(t);
  s.Fresh = false;
  s.GaveUp = fd_ < 0;
  s.DirMissing = false;
  replace(s.DirWatch, -1);
  replace(s.FileWatch, -1);
}

bool changeWatch::concerns(const slot& s, int wd, unsigned mask, const char* name) const {
  if (wd == s.FileWatch) return true;
  if (wd != s.DirWatch) return false;
  if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) return true;
  const std::string_view n = name;
  return s.T.Prefix ? n.substr(0, s.T.Name.size()) == s.T.Name : n == s.T.Name;
}

void changeWatch::replace(int& watch, int wd) {
  const int old = watch;
  watch = wd;
  if (old >= 0 && old != wd && !inUse(old)) (void)inotify_rm_watch(fd_, old);
}

bool changeWatch::inUse(int wd) const {
  for (const slot& s : slots_) {
    if (s.DirWatch == wd || s.FileWatch == wd) return true;
  }
  return false;
}

void changeWatch::drain() {
  if (fd_ < 0) return;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: nothing more pending
    for (ssize_t at = 0; at < n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      const char* name = ev.len > 0 ? buf + at + sizeof ev : "";
      at += static_cast<ssize_t>(sizeof ev + ev.len);
      for (slot& s : slots_) {
        // Events were lost: nothing kept can be trusted.
        if ((ev.mask & IN_Q_OVERFLOW) || concerns(s, ev.wd, ev.mask, name)) s.Fresh = false;
        if (ev.mask & IN_IGNORED) {  // the watch is gone (its object removed)
          if (ev.wd == s.DirWatch) s.DirWatch = -1;
          if (ev.wd == s.FileWatch) s.FileWatch = -1;
        }
      }
    }
  }
}

bool changeWatch::arm(int index) {
  slot& s = slots_[static_cast<std::size_t>(index)];
  if (s.GaveUp || s.DirMissing) return false;
  // Set again at every arm: the folder at the path may be another one by
  // now (the old one renamed away), and for the same one the call changes
  // nothing.
  {
    // Added to, never replacing, what another slot watches on the same inode.
    const unsigned mask = kEntryEvents | (s.T.Contents ? kContentEvents : 0) | IN_ONLYDIR | IN_MASK_ADD;
    const int wd = inotify_add_watch(fd_, s.T.Dir.c_str(), mask);
    // A folder that is not there yet may be made later (the first save
    // makes the schedule's): see noteRead. Anything else (the watch limit,
    // no permission, no folder) stays.
    if (wd < 0) (errno == ENOENT ? s.DirMissing : s.GaveUp) = true;
    replace(s.DirWatch, wd);
    if (wd < 0) return false;
    // The folder is there now for every slot in it.
    for (slot& other : slots_) {
      if (other.T.Dir == s.T.Dir) other.DirMissing = false;
    }
  }
  if (s.T.Contents) {
    // The file now at the path is a new inode after every replacement:
    // watch that one, and let the old one go.
    const int wd = inotify_add_watch(fd_, s.Path.c_str(), kFileEvents | IN_MASK_ADD);
    if (wd < 0) {
      if (errno != ENOENT) {
        s.GaveUp = errno == ENOSPC || errno == EACCES;
        return false;
      }
      // Nothing there: the directory reports its creation, unless a
      // symbolic link stands there pointing nowhere, whose target may
      // appear anywhere.
      struct stat st;
      if (::lstat(s.Path.c_str(), &st) == 0) return false;
    }
    replace(s.FileWatch, wd);
  }
  s.Fresh = true;
  return true;
}

}  // namespace noctwake
