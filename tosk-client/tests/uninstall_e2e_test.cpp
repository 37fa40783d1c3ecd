// `tosk uninstall` after a real daemon wrote what a user's daemon writes:
// signed in, a contact, a room, direct messages both ways through the relay
// with their acknowledgements, and the inbox read.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "alice_and_bob.h"

namespace tosk_test::uninstall_e2e {
namespace {

using namespace std::chrono_literals;
namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;

std::set<std::string> entries_of(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

// Whatever the daemon and the command line wrote in the home folder goes;
// only the cache stays (it lies inside the home when TOSK_HOME is set), and
// the answer says that is why the folder stays.
TEST(Uninstall, WhatTheDaemonWroteGoesAndTheAnswerSaysWhatStays) {
  AliceAndBob w;
  const auto added = run_tosk(w.alice.env, {"add", "bob"});
  ASSERT_EQ(added.code, 0) << added.err;
  auto room = w.alice.client().request_deadline(c::RoomNew{"bob"}, 30s);
  ASSERT_TRUE(room && room->get_if<resp::RoomCreated>()) << w.alice.proc->err();
  w.bob_acknowledges_relayed();
  ASSERT_TRUE(w.relay.prekeys_published("alice"));
  ASSERT_TRUE(w.bob.dm("alice", "from bob"));
  const auto read = run_tosk(w.alice.env, {"wait", "--wait", "20", "--ack"});
  ASSERT_EQ(read.code, 0) << read.err;
  EXPECT_NE(read.out.find("from bob"), std::string::npos) << read.out;
  w.alice.stop();
  const auto home = w.alice.world.home();
  const auto before = entries_of(home);
  EXPECT_TRUE(before.contains("acking-devices.dat")) << testing::PrintToString(before);

  const auto r = run_tosk(w.alice.env, {"uninstall"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(entries_of(home), std::set<std::string>{"cache"});
  const std::string kept = "kept " + home.string() +
                           " \xE2\x80\x94 it holds tosk's cache folder (the daemon's log and partial downloads), "
                           "which uninstall leaves\ntosk uninstalled\n";
  ASSERT_GE(r.out.size(), kept.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - kept.size()), kept) << r.out;
  for (const auto& name : before) {
    if (name == "cache") continue;
    EXPECT_NE(r.out.find("removed " + (home / name).string() + "\n"), std::string::npos) << name << "\n" << r.out;
  }
}

}  // namespace
}  // namespace tosk_test::uninstall_e2e
