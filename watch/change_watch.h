// Readings that a cache may keep until the kernel reports a change: one
// inotify instance, read without waiting, and slots that each name what one
// reading depends on.
#ifndef NOCTWAKE_WATCH_CHANGE_WATCH_H_
#define NOCTWAKE_WATCH_CHANGE_WATCH_H_

#include <cerrno>
#include <string>
#include <vector>

namespace noctwake {

class changeWatch {
 public:
  // What one reading depends on: the entries of Dir named Name (every name
  // beginning with Name when Prefix), and with Contents also what those
  // entries hold; a file is then watched itself too, so that a change made
  // through another of its names (a hard link, a bind mount, the target of a
  // symbolic link) counts as well.
  struct target {
    std::string Dir;
    std::string Name;
    bool Prefix = false;
    bool Contents = false;
  };

  // Without inotify (no kernel support, the instance limit reached) every
  // slot stays stale: the caller reads every time.
  changeWatch();
  ~changeWatch();
  changeWatch(const changeWatch&) = delete;
  changeWatch& operator=(const changeWatch&) = delete;

  // False without an inotify instance.
  bool working() const { return fd_ >= 0; }

  int add(target t);  // the slot's number

  // The inotify descriptor, to wait on for events (poll); -1 without inotify.
  int descriptor() const { return fd_; }

  // The slot now covers t instead (a reading whose path changed): stale,
  // with the watches it alone held removed.
  void retarget(int index, target t);

  // Reads every pending event without waiting; a slot an event concerns is
  // stale from then on. To call before any fresh() of a use.
  void drain();

  // True when what the slot covers has not changed since its last arm().
  bool fresh(int index) const { return slots_[static_cast<std::size_t>(index)].Fresh; }

  // To call before a reading of the slot: sets its watches and marks it
  // fresh. False when they cannot be set (the reading must not be kept).
  bool arm(int index);

  // What the reading of a slot that could not be armed found: errno, 0 when
  // it read. A folder that was not there is tried again only once a reading
  // finds more than "no such file" (the folder, and so the file, made since),
  // so that a missing folder costs no extra system call per reading.
  void noteRead(int index, int errnum) {
    if (errnum != ENOENT) slots_[static_cast<std::size_t>(index)].DirMissing = false;
  }

  // The reading made after arm() cannot be kept after all (a transient
  // failure): the slot is stale again.
  void forget(int index) { slots_[static_cast<std::size_t>(index)].Fresh = false; }

 private:
  struct slot {
    target T;
    std::string Path;  // Dir/Name, the file watched with Contents
    int DirWatch = -1;
    int FileWatch = -1;
    bool Fresh = false;
    bool GaveUp = false;  // a watch failed for good: read every time
    bool DirMissing = false;
  };
  bool concerns(const slot& s, int wd, unsigned mask, const char* name) const;
  bool inUse(int wd) const;
  // Sets watch to wd and removes the watch it held when nothing else uses it.
  void replace(int& watch, int wd);
  int fd_ = -1;
  std::vector<slot> slots_;
};

}  // namespace noctwake

#endif  // NOCTWAKE_WATCH_CHANGE_WATCH_H_
