// Disk-full cases: a daemon's inbox moved onto a small tmpfs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "rig_pair.h"
#include "tosk_config/testing/small_tmpfs.h"

namespace tosk_test {

// `d`'s inbox moved onto `disk`, empty; the daemon is started again.
inline void inbox_on(Daemon& d, const tosk_config::testing::SmallTmpfs& disk) {
  d.stop();
  std::filesystem::remove_all(d.world.home() / "inbox");
  std::filesystem::create_directory_symlink(disk.root(), d.world.home() / "inbox");
  d.restart();
}

}  // namespace tosk_test
