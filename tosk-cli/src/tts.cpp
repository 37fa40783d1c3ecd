/*
 * Speaks incoming messages aloud through espeak-ng or espeak, off the main thread. speak cleans
 * the text with speakable and pushes it onto one process-wide SpeechQueue. The queue's detached
 * worker takes texts in order and runs each through run_espeak, which feeds the text to the
 * program's stdin and waits for it to exit, so texts are spoken one after another. wait_idle
 * blocks until the queue is empty and no text is being spoken. maybe_tts decides from TOSK_TTS
 * whether an event is spoken.
 */
#include "tosk_cli/tts.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "tosk_protocol/display.h"
#include "tosk_protocol/ids.h"

// The spawned program gets this process's environment.
extern char** environ;

namespace tosk_cli::tts {

namespace {

// Upper bound on kept characters, counted in code points; dropped controls do not count.
constexpr std::size_t max_chars = 400;

// C0 controls, DEL and the C1 range.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

// Starts `program` reading from `stdin_fd`, printing nowhere; the spawn error
// number (0 on success).
int spawn(const char* program, int stdin_fd, pid_t& pid) {
  char* const argv[] = {const_cast<char*>(program), const_cast<char*>("-v"), const_cast<char*>("en-us"),
                        const_cast<char*>("-p"),    const_cast<char*>("48"), const_cast<char*>("-s"),
                        const_cast<char*>("178"),   const_cast<char*>("-a"), const_cast<char*>("100"),
                        const_cast<char*>("--stdin"), nullptr};
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
  // The pipe's read end becomes stdin. stdout opens on /dev/null and stderr is then made a copy of
  // it, so this order sends both to /dev/null.
  int rc = posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // No shell: the text never reaches a command line.
  if (rc == 0) rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Loops over short writes and retries writes cut by a signal; any other failure stops writing.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EPIPE: the program went away; nothing to do
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Keeps at most 400 characters after dropping controls, so "a\tb" becomes "ab". Text left with
// only whitespace gives nothing to speak.
std::optional<std::string> speakable(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < max_chars;) {
    char32_t cp = 0;
    std::size_t n = tosk_protocol::utf8_sequence(text, i, cp);
    if (n == 0) {
      // Not UTF-8: a replacement character keeps the rest speakable.
      out += "\uFFFD";
      ++kept;
      ++i;
      continue;
    }
    if (!is_control(cp)) {
      out.append(text.substr(i, n));
      ++kept;
    }
    i += n;
  }
  if (tosk_protocol::trim_unicode_space(out).empty()) return std::nullopt;
  return out;
}

std::expected<void, std::error_code> run_espeak(std::string_view text) {
  int fds[2];
  // Both ends close on exec. The dup onto stdin clears that flag for fd 0 only, so the child does
  // not hold the write end and sees end of input once the parent closes it.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  pid_t pid = 0;
  int rc = spawn("espeak-ng", fds[0], pid);
  // espeak is tried only when espeak-ng is not found.
  if (rc == ENOENT) rc = spawn("espeak", fds[0], pid);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    // With neither program installed, speaking silently does nothing.
    if (rc == ENOENT) return {};
    return std::unexpected(std::error_code(rc, std::system_category()));
  }
  write_all(fds[1], text);
  ::close(fds[1]);
  int status = 0;
  // Waiting reaps the child and keeps the worker from starting the next text until this one is
  // spoken.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

// Held through a shared pointer, so the detached worker keeps it alive after the queue object is
// gone. busy marks a text being spoken outside the lock.
struct SpeechQueue::State {
  Runner run;
  std::mutex mu;
  std::condition_variable ready;
  std::condition_variable idle;
  std::deque<std::string> texts;
  bool busy = false;
  bool running = false;
};

SpeechQueue::SpeechQueue(Runner run) : state_(std::make_shared<State>()) { state_->run = std::move(run); }

bool SpeechQueue::start() {
  std::lock_guard lock(state_->mu);
  // Calling start again does nothing. If the thread cannot be created, running stays false and
  // push drops every text.
  if (state_->running) return true;
  try {
    std::thread([state = state_] {
      // A program that exits before reading must not kill the client.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      for (;;) {
        std::unique_lock lock(state->mu);
        state->ready.wait(lock, [&] { return !state->texts.empty(); });
        std::string text = std::move(state->texts.front());
        state->texts.pop_front();
        state->busy = true;
        lock.unlock();
        state->run(text);
        // Drop a SIGPIPE left pending by a write to a closed pipe.
        const struct timespec zero {};
        while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
        }
        lock.lock();
        state->busy = false;
        // idle is signalled only when nothing is left queued after the current text ends.
        if (state->texts.empty()) state->idle.notify_all();
      }
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  state_->running = true;
  return true;
}

void SpeechQueue::push(std::string text) {
  std::lock_guard lock(state_->mu);
  if (!state_->running) return;
  state_->texts.push_back(std::move(text));
  state_->ready.notify_one();
}

// Returns at once for a queue that never started.
void SpeechQueue::wait_idle() {
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return !state_->running || (state_->texts.empty() && !state_->busy); });
}

void speak(std::string_view text) {
  auto cleaned = speakable(text);
  if (!cleaned) return;
  // Created on first use: a run that never speaks starts no thread.
  static SpeechQueue queue = [] {
    SpeechQueue q([](const std::string& t) { (void)run_espeak(t); });
    (void)q.start();
    return q;
  }();
  queue.push(std::move(*cleaned));
}

}  // namespace tosk_cli::tts

namespace tosk_cli::stream {

std::optional<std::string_view> spoken_text(const tosk_protocol::wire::WireEvent& event, const char* tts_env) {
  using W = tosk_protocol::wire::WireEvent;
  // Speaking is on only when TOSK_TTS is exactly "1", and only peer messages and DMs are spoken.
  if (tts_env == nullptr || std::string_view(tts_env) != "1") return std::nullopt;
  if (const auto* m = event.get_if<W::PeerMessage>()) return m->value.text;
  if (const auto* m = event.get_if<W::Dm>()) return m->value.text;
  return std::nullopt;
}

void maybe_tts(const tosk_protocol::wire::WireEvent& event) {
  if (auto text = spoken_text(event, std::getenv("TOSK_TTS"))) tts::speak(*text);
}

}  // namespace tosk_cli::stream
