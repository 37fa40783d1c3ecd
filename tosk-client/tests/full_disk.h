// Disk-full cases: a daemon's inbox moved onto a small tmpfs, and for the
// NAT rig, alice's tunnel to bob brought up first.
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

// Bob has alice's first message over the tunnel, and the second is
// acknowledged over it: the tunnel is up.
inline void bring_tunnel_up(RigPair& w) {
  EventTap bob_sees(w.bob);
  ASSERT_TRUE(w.alice.dm("bob", "tunnel first"));
  ASSERT_TRUE(bob_sees.dm("tunnel first")) << w.alice.proc->err() << w.bob.proc->err();
  const auto live = send_result(w.alice.dm("bob", "over the live tunnel"));
  ASSERT_TRUE(live);
  ASSERT_FALSE(live->queued) << "delivered over the tunnel";
}

}  // namespace tosk_test
