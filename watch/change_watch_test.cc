#include "watch/change_watch.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace noctwake {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

class changeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_ / "var");
    fs::create_directories(root_ / "dev");
    fs::create_directories(root_ / "elsewhere");
  }

  tempDir tmp_{"noctwake-watch"};
  fs::path root_;
};

// Each change, made after a reading was armed, makes that slot stale at the
// next drain and leaves the other slot fresh; a change that concerns
// neither leaves both fresh.
TEST_F(changeWatchTest, EachChangeMakesItsSlotStale) {
  const fs::path file = root_ / "var/schedule.json";
  struct row {
    const char* what;
    std::function<void()> change;
    bool fileStale;
    bool devStale;
  } rows[] = {
      {"edit in place", [&] { writeFile(file, "edited"); }, true, false},
      {"rename over the file",
       [&] {
         writeFile(root_ / "var/schedule.json.tmp", "new");
         fs::rename(root_ / "var/schedule.json.tmp", file);
       },
       true, false},
      {"a new file beside it", [&] { writeFile(root_ / "var/other", "x"); }, false, false},
      {"chmod", [&] { fs::permissions(file, fs::perms::owner_read); }, true, false},
      {"edit through a hard link elsewhere",
       [&] {
         fs::create_hard_link(file, root_ / "elsewhere/link");
         writeFile(root_ / "elsewhere/link", "through the link");
       },
       true, false},
      {"remove the file", [&] { fs::remove(file); }, true, false},
      {"create the file", [&] { writeFile(file, "again"); }, true, false},
      {"a new rtc", [&] { writeFile(root_ / "dev/rtc1", ""); }, false, true},
      {"a new entry of another name", [&] { writeFile(root_ / "dev/tty9", ""); }, false, false},
      {"a write to an rtc", [&] { writeFile(root_ / "dev/rtc1", "x"); }, false, false},
      {"rename of an rtc", [&] { fs::rename(root_ / "dev/rtc1", root_ / "dev/rtc2"); }, false, true},
      {"a removed rtc", [&] { fs::remove(root_ / "dev/rtc2"); }, false, true},
      {"a new rtc folder", [&] { fs::create_directory(root_ / "dev/rtc3"); }, false, true},
  };
  writeFile(file, "first");
  changeWatch w;
  const int sched = w.add({(root_ / "var").string(), "schedule.json", false, true});
  const int dev = w.add({(root_ / "dev").string(), "rtc", true, false});
  for (const row& r : rows) {
    w.drain();
    if (!w.fresh(sched)) {
      ASSERT_TRUE(w.arm(sched)) << r.what;
    }
    if (!w.fresh(dev)) {
      ASSERT_TRUE(w.arm(dev)) << r.what;
    }
    w.drain();
    ASSERT_TRUE(w.fresh(sched) && w.fresh(dev)) << r.what;
    r.change();
    w.drain();
    EXPECT_EQ(!w.fresh(sched), r.fileStale) << r.what;
    EXPECT_EQ(!w.fresh(dev), r.devStale) << r.what;
  }
}

// A missing folder is watched once a reading finds something there: the
// readings in between cost no attempt at a watch.
TEST_F(changeWatchTest, AFolderMadeLaterIsWatchedOnceAReadingFindsIt) {
  changeWatch w;
  const int s = w.add({(root_ / "later").string(), "f", false, true});
  EXPECT_FALSE(w.arm(s));
  EXPECT_FALSE(w.fresh(s));
  fs::create_directory(root_ / "later");
  w.noteRead(s, ENOENT);  // the folder, but not yet the file
  EXPECT_FALSE(w.arm(s));
  writeFile(root_ / "later/f", "x");
  w.noteRead(s, 0);
  ASSERT_TRUE(w.arm(s));
  w.drain();
  EXPECT_TRUE(w.fresh(s));
  writeFile(root_ / "later/f", "x");
  w.drain();
  EXPECT_FALSE(w.fresh(s));
}

// The folder itself renamed away or removed: what was read there is gone.
TEST_F(changeWatchTest, TheFolderGoingAwayMakesItStale) {
  for (bool remove : {false, true}) {
    fs::create_directories(root_ / "d");
    changeWatch w;
    const int s = w.add({(root_ / "d").string(), "f", false, true});
    ASSERT_TRUE(w.arm(s));
    if (remove) {
      fs::remove(root_ / "d");
    } else {
      fs::rename(root_ / "d", root_ / "d2");
      fs::remove(root_ / "d2");
    }
    w.drain();
    EXPECT_FALSE(w.fresh(s)) << remove;
  }
}

// What cannot be watched is never kept: a path that is no folder, and a
// symbolic link that points nowhere (its target may appear anywhere).
TEST_F(changeWatchTest, WhatCannotBeWatchedIsReadEveryTime) {
  writeFile(root_ / "plain", "");
  fs::create_symlink(root_ / "elsewhere/missing", root_ / "var/dangling");
  changeWatch w;
  const int notDir = w.add({(root_ / "plain").string(), "f", false, true});
  const int dangling = w.add({(root_ / "var").string(), "dangling", false, true});
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(w.arm(notDir));
    EXPECT_FALSE(w.arm(dangling));
    w.drain();
    EXPECT_FALSE(w.fresh(notDir));
    EXPECT_FALSE(w.fresh(dangling));
  }
  // Through a link whose target exists, a change to the target counts.
  writeFile(root_ / "elsewhere/missing", "now here");
  ASSERT_TRUE(w.arm(dangling));
  w.drain();
  EXPECT_TRUE(w.fresh(dangling));
  writeFile(root_ / "elsewhere/missing", "changed");
  w.drain();
  EXPECT_FALSE(w.fresh(dangling));
}

}  // namespace
}  // namespace noctwake
