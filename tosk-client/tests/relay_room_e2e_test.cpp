// A private room between alice's, bob's and carol's `tosk run` daemons at the
// stand-in relay, without tunnels: every room frame travels as a sealed relay
// cast. Driven through the client library; the room's state is read back
// with `room_transcript` and `room_list`.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "alice_and_bob.h"

namespace tosk_test::room_e2e {
namespace {

using namespace std::chrono_literals;
using tosk_protocol::wire::WireEvent;
namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;

// The product's ticker runs every 15 s; a loaded CI machine gets more.
constexpr auto sync_limit = 60s;

constexpr std::string_view archived_marker = "(archived \u2014 room destroyed; transcript preserved)";

template <class R, class C>
std::optional<R> ask(Daemon& d, C cmd) {
  auto cl = d.client();
  auto r = cl.request_deadline(std::move(cmd), std::chrono::seconds(30));
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return std::nullopt;
  const auto* got = r->template get_if<R>();
  EXPECT_NE(got, nullptr);
  if (got == nullptr) return std::nullopt;
  return *got;
}

bool has_line(const resp::RoomTranscript& t, std::string_view line) {
  return std::find(t.lines.begin(), t.lines.end(), line) != t.lines.end();
}

// The three daemons. Their logs and the relay's events are read at every
// poll: a process writing to a full pipe would stall.
struct Members : AliceBobAndCarol {
  std::vector<Daemon*> all{&alice, &bob, &carol};

  std::vector<std::string> last;  // the lines `await_lines` read last

  // What to show when a wait failed: the lines read last and the log.
  std::string seen(Daemon& d) const {
    std::string out = "lines:";
    for (const auto& l : last) out += "\n  " + l;
    return out + "\nlog:\n" + d.proc->err();
  }

  void drain() {
    (void)relay.events();
    for (auto* d : all) {
      if (d->proc) d->proc->drain();
    }
  }
  resp::RoomTranscript transcript(Daemon& d, const std::string& id) {
    drain();
    return ask<resp::RoomTranscript>(d, c::RoomTranscript{id}).value_or(resp::RoomTranscript{});
  }
  // Polls `d`'s transcript until it holds every one of `lines`.
  bool await_lines(Daemon& d, const std::string& id, const std::vector<std::string>& lines) {
    const auto deadline = std::chrono::steady_clock::now() + sync_limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto t = transcript(d, id);
      last = t.lines;
      if (std::all_of(lines.begin(), lines.end(), [&](const auto& l) { return has_line(t, l); })) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }
  // Polls until the three transcripts are the same; that transcript.
  std::optional<resp::RoomTranscript> await_same(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + sync_limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<resp::RoomTranscript> ts;
      for (auto* d : all) ts.push_back(transcript(*d, id));
      const bool same = std::all_of(ts.begin(), ts.end(), [&](const auto& t) {
        return !t.root_hash.empty() && t.root_hash == ts[0].root_hash && t.lines == ts[0].lines;
      });
      if (same) return ts[0];
      std::this_thread::sleep_for(250ms);
    }
    return std::nullopt;
  }
  bool await_no_rooms(Daemon& d) {
    const auto deadline = std::chrono::steady_clock::now() + sync_limit;
    while (std::chrono::steady_clock::now() < deadline) {
      drain();
      auto list = ask<resp::RoomList>(d, c::RoomList{});
      if (list && list->rooms.empty()) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }
};

TEST(RelayRoom, ThreeMembersStayInStepThroughTheRelay) {
  Members w;
  auto bob_stream = w.bob.client();
  ASSERT_TRUE(bob_stream.subscribe());

  auto created = ask<resp::RoomCreated>(w.alice, c::RoomNew{"bob"});
  ASSERT_TRUE(created) << w.alice.proc->err();
  EXPECT_EQ(created->mode, "chat");
  EXPECT_EQ(created->cap, 10);
  EXPECT_TRUE(created->focused);
  const std::string id = created->room_id;
  ASSERT_EQ(id, "rdz_" + created->code);

  auto invite = first_event<WireEvent::RoomInvite>(bob_stream, 30s);
  ASSERT_TRUE(invite) << w.bob.proc->err();
  EXPECT_EQ(invite->room_id, id);
  EXPECT_EQ(invite->from, "alice");

  auto bob_in = ask<resp::RoomAccepted>(w.bob, c::RoomAccept{created->code});
  ASSERT_TRUE(bob_in);
  EXPECT_EQ(bob_in->room_id, id);
  ASSERT_TRUE(ask<resp::RoomAccepted>(w.carol, c::RoomAccept{id}));
  ASSERT_TRUE(w.await_lines(w.alice, id, {"* bob joined", "* carol joined"}))
      << w.seen(w.alice) << "\nbob:\n" << w.bob.proc->err() << "\ncarol:\n" << w.carol.proc->err();

  auto sent = w.alice.client().request_deadline(c::Send{"hello room", c::Target::room(id)}, 30s);
  ASSERT_TRUE(sent) << sent.error().message();
  const auto* result = sent->get_if<resp::SendResult>();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->delivered, 2u) << "bob and carol";
  EXPECT_TRUE(w.await_lines(w.bob, id, {"alice: hello room"})) << w.seen(w.bob);
  EXPECT_TRUE(w.await_lines(w.carol, id, {"alice: hello room"})) << w.seen(w.carol);

  // Carol misses two lines while she is away and catches up when back.
  w.carol.stop();
  for (const char* text : {"while you were out", "and another"}) {
    auto r = w.bob.client().request_deadline(c::Send{text, c::Target::room(id)}, 30s);
    ASSERT_TRUE(r) << r.error().message();
  }
  w.carol.restart();
  EXPECT_TRUE(w.await_lines(w.carol, id, {"bob: while you were out", "bob: and another"})) << w.seen(w.carol);

  const auto& all = w.all;
  const auto before = w.await_same(id);
  ASSERT_TRUE(before) << "members did not converge";
  for (auto* d : all) d->stop();
  for (auto* d : all) d->restart();
  for (auto* d : all) {
    const auto t = w.transcript(*d, id);
    EXPECT_EQ(t.root_hash, before->root_hash);
    EXPECT_EQ(t.lines, before->lines);
  }
  const auto& lines = before->lines;
  const auto at = [&](std::string_view l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  EXPECT_EQ(lines.front(), "* alice created the room");
  EXPECT_LT(at("alice: hello room"), at("bob: while you were out"));
  EXPECT_LT(at("bob: while you were out"), at("bob: and another"));
  EXPECT_LT(at("bob: and another"), static_cast<std::ptrdiff_t>(lines.size()));

  auto destroyed = ask<resp::RoomDestroyed>(w.alice, c::RoomDestroy{id});
  ASSERT_TRUE(destroyed);
  EXPECT_TRUE(destroyed->destroyed);
  for (auto* d : all) {
    EXPECT_TRUE(w.await_no_rooms(*d)) << d->proc->err();
    const auto t = w.transcript(*d, id);
    ASSERT_FALSE(t.lines.empty());
    EXPECT_EQ(t.lines.front(), archived_marker);
    EXPECT_EQ(t.lines.back(), "* alice destroyed the room");
    EXPECT_EQ(t.root_hash.size(), 64u);
    EXPECT_FALSE(std::filesystem::exists(d->world.home() / "rooms" / created->code)) << "still active on disk";
  }
  // A destroyed room does not come back at the next start.
  w.bob.stop();
  w.bob.restart();
  auto list = ask<resp::RoomList>(w.bob, c::RoomList{});
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->rooms.empty());
}

// Nobody acknowledges a room line: the command's answer promises nothing
// more to come.
TEST(RelayRoom, ALineSaidOnTheCommandLineAwaitsNoConfirmation) {
  AliceAndBob w;
  auto bob_stream = w.bob.client();
  ASSERT_TRUE(bob_stream.subscribe());
  auto created = ask<resp::RoomCreated>(w.alice, c::RoomNew{"bob"});
  ASSERT_TRUE(created) << w.alice.proc->err();
  ASSERT_TRUE(first_event<WireEvent::RoomInvite>(bob_stream, 30s)) << w.bob.proc->err();
  ASSERT_TRUE(ask<resp::RoomAccepted>(w.bob, c::RoomAccept{created->code}));
  ASSERT_TRUE(tosk_test::within(sync_limit, [&] {
    (void)w.relay.events();
    w.alice.proc->drain();
    w.bob.proc->drain();
    auto t = ask<resp::RoomTranscript>(w.alice, c::RoomTranscript{created->room_id});
    return t && has_line(*t, "* bob joined");
  })) << w.alice.proc->err();

  const auto said = run_tosk(w.alice.env, {"room", "say", created->room_id, "hi room"});
  EXPECT_EQ(said.code, 0) << said.err;
  EXPECT_EQ(said.out, "sent to 1 peer(s)\n");
}

}  // namespace
}  // namespace tosk_test::room_e2e
