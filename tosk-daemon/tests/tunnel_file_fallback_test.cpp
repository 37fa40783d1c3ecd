// Files offered over a tunnel whose way ended: a small one the peer never
// accepted goes sealed through the relay (played by the test) with a
// notice; every other one ends as a failed send, listed and explained in
// the peer's conversation.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "relay_capture.h"
#include "sealing_peers.h"
#include "state_events.h"
#include "tosk_config/contacts.h"
#include "tosk_config/files.h"
#include "tosk_daemon/handlers/files.h"
#include "tosk_daemon/tunnel/file_transfer.h"
#include "tosk_protocol/testing/temp_dir.h"
#include "tunnel_world.h"

namespace tosk_daemon::tunnel::fallback_test {
namespace {

using namespace std::chrono_literals;
using tosk_protocol::wire::WireEvent;
namespace client = tosk_protocol::signaling::client;
using StatePtr = std::shared_ptr<state::DaemonState>;

// Plays the relay until the state's shutdown: whois answers list bob's one
// device; each file for him is kept in `taken` and taken, or refused while
// `*refuse`.
rt::Task<void> relay_for_files(StatePtr st, PeerKey device, std::shared_ptr<std::vector<client::RelayFileToDevice>> taken,
                               std::shared_ptr<bool> refuse) {
  while (!st->shutdown.fired()) {
    for (const auto& f : co_await tosk_test::drain_written(st)) {
      auto payload = tosk_protocol::compress::unframe(f);
      auto env = tosk_protocol::decode<tosk_protocol::signaling::ClientEnvelope>(*payload);
      if (!env || !env->op) continue;
      // Named values: g++ 12 mishandles temporaries in a co_await operand.
      const tosk_protocol::signaling::OpId op = *env->op;
      if (env->msg.is<client::Whois>()) {
        auto reply = tosk_test::whois_reply(false, {device}, std::nullopt);
        (void)co_await st->deliver_op_reply(op, std::move(reply));
      } else if (const auto* file = env->msg.get_if<client::RelayFileToDevice>()) {
        taken->push_back(*file);
        if (*refuse) {
          cmd::CmdErr err("unknown_device", "no such device");
          co_await st->fail_op(op, std::move(err));
        } else {
          co_await st->op_succeeded(op);
        }
      }
    }
    if (!co_await rt::sleep_for(1ms)) co_return;
  }
}

class FileFallback : public tosk_test::TunnelWorld {
 protected:
  void SetUp() override {
    start();
    st->update_cfg([](tosk_config::Config& c) { c.set_nick("alice"); });
    tosk_config::contacts::Contact c;
    c.routing_key_hex = bob.key().to_hex();
    st->contacts.insert("bob", c);
    boost::asio::co_spawn(io, relay_for_files(st, bob.key(), taken, refuse), boost::asio::detached);
  }
  void TearDown() override { st->shutdown.trigger(); }

  // A file of `size` bytes offered to bob under `id`; accepted by his device
  // after `done` bytes when `accepted`.
  TransferId offer(std::uint8_t id, std::string name, std::size_t size, bool accepted = false, std::uint64_t done = 0) {
    const fs::path path = tmp.path() / name;
    tosk_protocol::testing::write_file(path, tosk_protocol::Bytes(size, id));
    TransferId tid{};
    tid.fill(id);
    std::optional<PeerKey> by;
    if (accepted) by = bob.key();
    (void)st->transfers.insert(tid, TransferEntry{TransferEntry::Sending{{}, "bob", path, {}, size, done, by}});
    return tid;
  }
  // What alice's conversation with bob holds, by kind.
  std::vector<std::string> filed_errors() {
    std::vector<std::string> out;
    for (const auto& r : st->inbox()->read_after(0, 100)) {
      EXPECT_EQ(r.convo, tosk_protocol::Convo(tosk_protocol::convo::Dm{"bob"}));
      if (const auto* e = r.event.get_if<WireEvent::FileError>()) out.push_back(e->reason);
    }
    return out;
  }
  std::vector<std::string> filed_notices() {
    std::vector<std::string> out;
    for (const auto& r : st->inbox()->read_after(0, 100)) {
      if (const auto* n = r.event.get_if<WireEvent::System>()) out.push_back(n->value.code + ": " + n->value.msg);
    }
    return out;
  }
  std::vector<std::string> failed_rows() {
    std::vector<std::string> out;
    for (const auto& s : handlers::files::list(*st)) {
      if (s.state == "failed") out.push_back(fmt::format("{} {}/{}", s.name, s.done_bytes, s.size_bytes));
    }
    return out;
  }
  // Runs the loop, the relay's part with it, until `done` holds.
  template <class F>
  void until(F done) {
    go([&](rt::Executor) -> rt::Task<void> {
      while (!done()) (void)co_await rt::sleep_for(1ms);
    }, 15s);
  }

  tosk_test::PeerDevice bob{"bob"};
  tosk_protocol::testing::TempDir tmp;
  std::shared_ptr<std::vector<client::RelayFileToDevice>> taken =
      std::make_shared<std::vector<client::RelayFileToDevice>>();
  std::shared_ptr<bool> refuse = std::make_shared<bool>(false);
};

// Bob left before accepting: the small file reaches the relay sealed for
// his device, whole; alice finds that said in their conversation.
TEST_F(FileFallback, ASmallFileNeverAcceptedGoesThroughTheRelay) {
  const auto id = offer(1, "small.bin", 50000);
  end_sends_to(st, "bob", SendEnd::tunnel_closed);
  EXPECT_FALSE(st->transfers.contains(id));
  until([&] { return !filed_notices().empty(); });
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_EQ((*taken)[0].to, "bob");
  auto opened = bob.open("alice", (*taken)[0].sealed, tosk_protocol::SealedChannel::File);
  ASSERT_TRUE(opened);
  auto body = tosk_protocol::decode<tosk_protocol::SealedFileBody>(opened->body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->name, "small.bin");
  EXPECT_EQ(body->data, tosk_protocol::Bytes(50000, 1));
  EXPECT_EQ(filed_notices(), std::vector<std::string>{
                                 "file_relayed: the direct tunnel to bob closed before bob accepted small.bin; it "
                                 "was sealed and left at the relay instead, and reaches them when they next connect"});
  EXPECT_TRUE(failed_rows().empty());
  EXPECT_TRUE(filed_errors().empty());
}

// A contacts.dat cut short under the state from its start.
class FileFallbackDamaged : public FileFallback {
 protected:
  void SetUp() override {
    const std::string key = bob.key().to_hex();
    tosk_protocol::Bytes cut = tosk_protocol::encode(
        tosk_config::contacts::Contacts{{"bob", tosk_config::contacts::Contact{key, key, {}, std::nullopt}}});
    cut.pop_back();
    ASSERT_TRUE(tosk_config::storage::write_file(path, cut, home.env()));
    FileFallback::SetUp();
  }
  const fs::path path = home.tosk_home() / "contacts.dat";
};

// While contacts.dat cannot be used, which device is bob's verified one is
// not known: the small file is not sealed to the device the relay lists,
// but kept as a failed send that says why.
TEST_F(FileFallbackDamaged, NothingIsSealedForTheRelay) {
  ASSERT_TRUE(st->contacts_damage());
  const auto id = offer(1, "small.bin", 100);
  end_sends_to(st, "bob", SendEnd::tunnel_closed);
  EXPECT_FALSE(st->transfers.contains(id));
  until([&] { return !failed_rows().empty(); });
  EXPECT_TRUE(taken->empty()) << "nothing sealed to the device the relay listed";
  EXPECT_EQ(failed_rows(), std::vector<std::string>{"small.bin 0/100"});
  EXPECT_EQ(filed_errors(), std::vector<std::string>{
                                "the direct tunnel to bob closed before bob accepted small.bin, and it was not sealed "
                                "for the relay while the contact list cannot be used (" +
                                path.string() + "): not sent"});
  EXPECT_TRUE(filed_notices().empty());
}

// Everything else is a failed send: in the list and, with why, in the
// conversation; the relay gets nothing it cannot carry.
TEST_F(FileFallback, WhatCannotGoThroughTheRelayIsAFailedSendKeptForTheUser) {
  struct Case {
    const char* name;
    std::size_t size;
    bool accepted;
    std::uint64_t done;
    SendEnd why;
    bool relay_refuses;
    std::string row;
    std::string reason;
    std::size_t relayed;
  };
  const std::string again = " — send it again once a direct tunnel to bob is up";
  const Case cases[] = {
      {"big.bin", 200000, false, 0, SendEnd::tunnel_closed, false, "big.bin 0/200000",
       "the direct tunnel to bob closed before bob accepted big.bin; at 200000 bytes it is over the 102400-byte "
       "relay cap: not sent" + again,
       0},
      {"far.bin", 200000, false, 0, SendEnd::unreachable, false, "far.bin 0/200000",
       "bob could not be reached directly before bob accepted far.bin; at 200000 bytes it is over the 102400-byte "
       "relay cap: not sent" + again + " (`tosk net diag` tells whether a NAT on either side blocks it)",
       0},
      {"half.bin", 60000, true, 49152, SendEnd::tunnel_closed, false, "half.bin 49152/60000",
       "the direct tunnel to bob closed after 49152 of 60000 bytes of half.bin: not sent" + again, 0},
      {"refused.bin", 100, false, 0, SendEnd::tunnel_closed, true, "refused.bin 0/100",
       "the direct tunnel to bob closed before bob accepted refused.bin, and the relay did not take it either: the "
       "relay refused the file for bob — not sent: no such device",
       1},
  };
  std::size_t rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    taken->clear();
    *refuse = c.relay_refuses;
    const auto id = offer(static_cast<std::uint8_t>(rows + 1), c.name, c.size, c.accepted, c.done);
    end_sends_to(st, "bob", c.why);
    EXPECT_FALSE(st->transfers.contains(id));
    until([&] { return failed_rows().size() == rows + 1; });
    ++rows;
    EXPECT_EQ(failed_rows().back(), c.row);
    EXPECT_EQ(filed_errors().back(), c.reason);
    EXPECT_EQ(taken->size(), c.relayed);
  }
  EXPECT_TRUE(filed_notices().empty());

  // A cancel clears a failed send from the list.
  TransferId first_id{};
  first_id.fill(1);
  const std::string first = tosk_protocol::hex::encode(first_id);
  std::optional<dispatch::Outcome> out;
  go([&](rt::Executor) -> rt::Task<void> {
    handlers::c::FileCancel cmd{first};
    auto cancelling = handlers::handle(st, std::move(cmd));
    out.emplace(co_await std::move(cancelling));
  });
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(failed_rows().size(), rows - 1);
}

// A daemon that stops sends nothing on: every offer still out, small or
// not, is a failed send, and its tunnels are closed.
TEST_F(FileFallback, AStopEndsEveryOfferAsAFailedSendAndClosesTheTunnels) {
  (void)offer(1, "small.bin", 100);
  (void)offer(2, "big.bin", 200000, true, 49152);
  go([&](rt::Executor) -> rt::Task<void> { co_await close_tunnels(st); });
  EXPECT_EQ(failed_rows().size(), 2u);
  auto errors = filed_errors();
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "this daemon stopped after 49152 of 200000 bytes of big.bin: not sent",
                        "this daemon stopped before bob accepted small.bin: not sent",
                    }));
  EXPECT_TRUE(taken->empty());
  t->transport->connect_candidates(bob.key(), 7, {});
  EXPECT_FALSE(t->transport->has_conn(bob.key())) << "nothing starts once closed";
}

}  // namespace
}  // namespace tosk_daemon::tunnel::fallback_test
