// Speech of incoming chat when TOSK_TTS is "1": texts go on an unbounded
// queue to one detached speech thread, which runs "espeak-ng" (else
// "espeak") once per text, one at a time, in order. The stream never waits
// for speech and every speech failure is ignored. When the thread cannot be
// started, speech stays off for the run. Thread-safe.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tosk_protocol/event.h"

namespace tosk_cli::tts {

// Control characters dropped (line breaks and tabs too, not replaced), then
// the first 400 characters; none when nothing but white space is left.
std::optional<std::string> speakable(std::string_view text);

// Queues the cleaned text for the process's speech thread (started on first
// use). Returns at once; never fails.
void speak(std::string_view text);

// Runs the speech program for `text` with it on standard input and waits for
// it to end. Neither program installed is a success (speech unavailable);
// any other start failure is the error. Only a speech thread calls this.
std::expected<void, std::error_code> run_espeak(std::string_view text);

// The queue and its thread. `speak` uses one per process; tests make their own.
class SpeechQueue {
 public:
  using Runner = std::function<void(const std::string&)>;
  explicit SpeechQueue(Runner run);
  // Starts the detached thread; false when the system refuses one.
  bool start();
  // Never blocks on speech; dropped when the thread is not running.
  void push(std::string text);
  // Blocks until every queued text has been spoken (for tests).
  void wait_idle();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tosk_cli::tts

namespace tosk_cli::stream {

// The text to speak for an event: a room or direct message's text when
// `tts_env` (the value of TOSK_TTS) is exactly "1"; none otherwise.
std::optional<std::string_view> spoken_text(const tosk_protocol::wire::WireEvent& event, const char* tts_env);

// Speaks `spoken_text` of the event under the process's TOSK_TTS.
void maybe_tts(const tosk_protocol::wire::WireEvent& event);

}  // namespace tosk_cli::stream
