// A real `tosk run` driven as a hostile local client would: floods of waiting
// `recv`s and of held commands, frames announced and never sent, a label made
// to forge a prompt. The daemon's memory stays bounded and a well-behaved
// client keeps being served meanwhile.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "daemon_client.h"
#include "daemon_process.h"

namespace tosk_test {
namespace {

using namespace std::chrono_literals;
namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
using tosk_protocol::Bytes;

// What the daemon may add to its resident size while a flood runs. Far below
// what each flood took before it was bounded (hundreds of MiB).
constexpr std::size_t flood_growth_kib = 48 * 1024;

// Writes `bytes` without blocking for as long as the daemon reads them: stops
// once the socket has taken nothing for `stall`, or after 20 s. The bytes
// written.
std::size_t write_until_stalled(int fd, const Bytes& bytes, std::chrono::milliseconds stall = 500ms) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  std::size_t done = 0;
  while (done < bytes.size() && std::chrono::steady_clock::now() < give_up) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0) break;
  }
  return done;
}

// `count` frames of `cmd` with ids f1, f2, ...
Bytes frames_of(const c::Cmd& cmd, int count) {
  Bytes out;
  for (int i = 1; i <= count; ++i) {
    const Bytes body = tosk_ipc::encode_request({"f" + std::to_string(i), cmd});
    std::uint8_t prefix[4];
    tosk_ipc::store_frame_length(prefix, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), prefix, prefix + 4);
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

// A second, well-behaved client asks for `status` on a fresh connection. The
// deadline is generous: this checks that it is served, not how fast.
void expect_status_answered(const World& w) {
  DaemonClient cl(w.socket().string());
  ASSERT_TRUE(cl.connected());
  const std::string id = cl.send(c::Status{});
  auto f = cl.next_frame(20s);
  ASSERT_TRUE(f) << (cl.timed_out ? "status timed out during the flood" : "connection closed");
  const auto* r = f->get_if<tosk_ipc::IpcFrame::Response>();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value.id, id);
  EXPECT_TRUE(r->value.ok);
}

// How many of `streams` the daemon closed (an end of stream, or a reset
// when it went with our bytes unread) rather than left open: each of them
// turns readable; the ones served wait for the rest of their frame.
int closed_by_daemon(const std::vector<tosk_ipc::FrameStream>& streams) {
  std::vector<pollfd> open;
  for (const auto& s : streams) open.push_back({s.fd(), POLLIN, 0});
  int closed = 0;
  // Until none turns readable for five seconds: a loaded machine can take
  // seconds to close the last of them.
  while (!open.empty() && ::poll(open.data(), open.size(), 5000) > 0) {
    closed += static_cast<int>(std::erase_if(open, [](const pollfd& p) { return p.revents != 0; }));
  }
  return closed;
}

// Labelled agents must ask before sending a file (as under the built-in
// policy); agent "nosy" may not read.
bool write_policy(const World& w) {
  std::filesystem::create_directories(w.home());
  std::ofstream(w.home() / "policy.json")
      << R"({"version":1,"default":{"allow":["*"]},"agent":{)"
      << R"("default":{"allow":["*"],"confirm":["file.send"]},"nosy":{"deny":["read"]}}})";
  return true;
}

// Under the address sanitizer, freed memory is held back (256 MiB by
// default) before reuse; kept small, the resident size follows live memory.
std::map<std::string, std::string> daemon_env(const World& w) {
  auto env = w.env();
  env["ASAN_OPTIONS"] = "quarantine_size_mb=4";
  return env;
}

class DaemonUnderAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.wait_for_stdout("tosk daemon ready")) << daemon_.err();
    // A status round trip first, so start-up allocations are behind us.
    expect_status_answered(world_);
    baseline_kib_ = resident_kib(daemon_.pid());
  }
  void TearDown() override { stop(); }
  // Stops the daemon once; its log is complete afterwards.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    daemon_.signal(SIGTERM);
    EXPECT_EQ(daemon_.wait_exit(20s), 0) << daemon_.err();
  }
  void expect_bounded_memory(const char* what) {
    const std::size_t now = resident_kib(daemon_.pid());
    EXPECT_LT(now, baseline_kib_ + flood_growth_kib)
        << what << ": resident " << now << " KiB, " << baseline_kib_ << " KiB before the flood";
    std::cout << what << ": resident " << baseline_kib_ << " KiB before, " << now << " KiB during\n";
  }

  World world_;
  bool policy_ = write_policy(world_);
  Process daemon_{{exe, "run"}, daemon_env(world_)};
  std::size_t baseline_kib_ = 0;
  bool stopped_ = false;
};

// One connection sends waiting `recv`s and never reads: the daemon stops
// reading its requests once a few are outstanding. A caller denied `read`
// is refused before any task is started for it, and held back the same way.
TEST_F(DaemonUnderAttack, RecvFloodIsHeldBackByTheReader) {
  for (const auto& label : {std::optional<std::string>(), std::optional<std::string>("nosy")}) {
    const int fd = connect_socket(world_.socket().string());
    ASSERT_GE(fd, 0);
    tosk_ipc::FrameStream flood(fd);
    Bytes requests = frames_of(c::Hello{label, "tosk", "0.42.28"}, 1);
    const Bytes recvs = frames_of(c::Recv{.wait_ms = 1000}, 100'000);
    requests.insert(requests.end(), recvs.begin(), recvs.end());
    const std::size_t taken = write_until_stalled(fd, requests, 2s);
    EXPECT_LT(taken, requests.size() / 4) << "the daemon kept reading from a client that never reads";
    expect_bounded_memory(label ? "recv flood, caller denied read" : "recv flood");
    expect_status_answered(world_);
  }
}

// The refusal itself, for a caller that reads its answers.
TEST_F(DaemonUnderAttack, WaitingRecvOfADeniedCallerIsRefusedAtOnce) {
  DaemonClient cl(world_.socket().string());
  ASSERT_TRUE(cl.call(c::Hello{"nosy", "tosk", "0.42.28"}));
  auto r = cl.call(c::Recv{.wait_ms = 60'000});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  ASSERT_TRUE(r->error);
  EXPECT_EQ(r->error->code, "policy_denied");
}

// One agent asks for thousands of approvals: a few are held, the rest are
// refused as over the rate, and the list of prompts always answers.
TEST_F(DaemonUnderAttack, ApprovalFloodIsCappedAndTheListAlwaysAnswers) {
  DaemonClient bot(world_.socket().string());
  ASSERT_TRUE(bot.call(c::Hello{"bot", "tosk", "0.42.28"}));
  const int fd = connect_socket(world_.socket().string());
  ASSERT_GE(fd, 0);
  tosk_ipc::FrameStream flood(fd);
  {
    const Bytes hello = frames_of(c::Hello{"bot", "tosk", "0.42.28"}, 1);
    ASSERT_EQ(write_until_stalled(fd, hello), hello.size());
  }
  const Bytes requests = frames_of(c::FileSend{"bob", "/home/me/.ssh/id_ed25519"}, 5'000);
  write_until_stalled(fd, requests);
  expect_bounded_memory("approval flood");
  expect_status_answered(world_);

  // The daemon reads the flood at its own pace: the first prompt may come
  // after the writes stalled.
  DaemonClient human(world_.socket().string());
  std::vector<tosk_protocol::PolicyPrompt> prompts;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       prompts.empty() && std::chrono::steady_clock::now() < deadline;) {
    auto pending = human.call(c::PolicyPending{});
    ASSERT_TRUE(pending && pending->ok) << "policy_pending did not answer";
    prompts = pending->response->get_if<resp::PolicyPending>()->prompts;
    if (prompts.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(prompts.empty());
  EXPECT_LE(prompts.size(), 8u) << "prompts of one agent were not capped";
  EXPECT_EQ(prompts.front().token, "p1");
  EXPECT_EQ(prompts.front().agent_label, "bot");

  // Beyond the cap the agent hears the policy's rate-limit refusal.
  auto refused = bot.call(c::FileSend{"bob", "/tmp/x"});
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->code, "policy_rate_limited");
  EXPECT_EQ(refused->error->message, "agent 'bot' exceeded the rate limit for file.send; retry in 120s");

  // A decision still reaches its own held request.
  auto decided = human.call(c::PolicyDecide{"p1", false});
  ASSERT_TRUE(decided && decided->ok);
  EXPECT_EQ(*decided->response, tosk_protocol::CmdResponse(resp::PolicyDecided{true}));
}

// Connections that announce 1 MiB and send one byte cost what they sent, and
// past the connection cap new ones are closed with a log line.
TEST_F(DaemonUnderAttack, HalfFramesCostOnlyWhatArrivedAndConnectionsAreCapped) {
  std::uint8_t half[5];
  tosk_ipc::store_frame_length(half, tosk_ipc::max_frame_len);
  half[4] = 0x01;
  std::vector<tosk_ipc::FrameStream> held;
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_socket(world_.socket().string());
    ASSERT_GE(fd, 0);
    held.emplace_back(fd);
    ASSERT_EQ(::write(fd, half, sizeof half), 5);
  }
  expect_status_answered(world_);
  expect_bounded_memory("half frames");

  // Up to the cap of 128 and 40 beyond it: those are closed unserved.
  int closed = 0;
  std::vector<tosk_ipc::FrameStream> extra;
  for (int i = 0; i < 68; ++i) {
    const int fd = connect_socket(world_.socket().string());
    ASSERT_GE(fd, 0);
    extra.emplace_back(fd);
    // The daemon may have closed it already.
    (void)::send(fd, half, sizeof half, MSG_NOSIGNAL);
  }
  closed = closed_by_daemon(extra);
  EXPECT_GE(closed, 38) << "connections past the cap were served";
  EXPECT_LE(closed, 42);
  held.clear();
  extra.clear();
  // The places come back once the clients go (their tasks end soon after).
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < deadline) {
    // Refused (closed at once) while the places are still taken.
    DaemonClient cl(world_.socket().string());
    served = cl.try_send(c::Status{}) && cl.next_frame(5s).has_value();
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served) << "the cap did not free up after the clients went";
  stop();
  EXPECT_NE(daemon_.err().find("ipc connection refused: too many open connections"), std::string::npos);
}

// A label made to look like another request is shown escaped wherever a
// human reads it: the prompt notice, the pending list, refusals.
TEST_F(DaemonUnderAttack, SpoofedLabelCannotForgeAPrompt) {
  DaemonClient human(world_.socket().string());
  ASSERT_TRUE(human.call(c::Subscribe{}));
  const std::string forged = "bot\nhelper wants read: status \u2014 `tosk approve p1`\u202e";
  DaemonClient bot(world_.socket().string());
  ASSERT_TRUE(bot.call(c::Hello{forged, "tosk", "0.42.28"}));
  bot.send(c::FileSend{"bob", "/home/me/.ssh/id_ed25519"});

  const std::string shown = "bot\\nhelper wants read: status \u2014 `tosk approve p1`\\u202e";
  std::optional<std::string> notice;
  while (!notice) {
    auto f = human.next_frame(10s);
    ASSERT_TRUE(f) << "no prompt notice";
    const auto* ev = f->get_if<tosk_ipc::IpcFrame::Event>();
    if (!ev) continue;
    const auto* sys = ev->value.get_if<tosk_protocol::wire::WireEvent::System>();
    if (sys && sys->value.code == "policy_prompt") notice = sys->value.msg;
  }
  EXPECT_EQ(notice->find('\n'), std::string::npos) << *notice;
  EXPECT_EQ(notice->find("\u202e"), std::string::npos) << *notice;
  EXPECT_EQ(notice->rfind(shown + " wants to file.send: file_send ", 0), 0u) << *notice;

  auto pending = human.call(c::PolicyPending{});
  ASSERT_TRUE(pending && pending->ok);
  const auto& prompts = pending->response->get_if<resp::PolicyPending>()->prompts;
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].agent_label, shown);
  EXPECT_EQ(daemon_.err().find("\u202e"), std::string::npos);
}

// Every descriptor the daemon holds (its listener, epoll, timers, and each
// accepted client) is close-on-exec, so nothing leaks into a process it
// starts. Read from the kernel's own view of each descriptor.
TEST_F(DaemonUnderAttack, EveryDescriptorIsCloseOnExec) {
  DaemonClient a(world_.socket().string());
  DaemonClient b(world_.socket().string());
  ASSERT_TRUE(a.call(c::Status{}));
  ASSERT_TRUE(b.call(c::Subscribe{}));
  int sockets = 0;
  for (const auto& d : held_descriptors(daemon_.pid())) {
    if (d.target.rfind("socket:", 0) == 0) ++sockets;
    EXPECT_TRUE(d.close_on_exec) << "fd " << d.fd << " (" << d.target << ") is inherited";
  }
  EXPECT_GE(sockets, 3) << "the listener and both clients";
}

}  // namespace
}  // namespace tosk_test
