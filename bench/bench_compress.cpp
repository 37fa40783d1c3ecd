// Payload frame throughput on chat-like text: token compression, framing and
// expansion, in bytes of payload per second.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "tosk_protocol/compress.h"

using namespace tosk_protocol;

namespace {

// Chat lines: common words, nicks, punctuation, numbers, links and a JSON-ish
// line now and then, from a fixed seed.
std::string chat_text(std::size_t bytes) {
  // Every word starts with a lowercase ASCII letter, which the capitalising step below relies on.
  static const std::vector<std::string> words = {
      "the", "and", "you", "that", "is", "it", "for", "on", "with", "this", "have", "from", "just",
      "like", "ok", "lol", "thanks", "please", "sorry", "room", "lobby", "relay", "daemon", "tunnel",
      "message", "sent", "works", "again", "later", "today", "build", "test", "agent", "review",
      "merge", "branch", "deploy", "fixed", "broken", "hello", "yes", "no", "maybe", "about", "what",
      "we", "can", "not", "but", "all", "do", "going", "running", "looking", "question", "answer"};
  static const std::vector<std::string> enders = {".", "!", "?", "", " :)", ","};
  // A fixed seed gives identical text for the same length on every call, so each benchmark and
  // each run sees the same input.
  std::mt19937 rng(42);
  std::string out;
  while (out.size() < bytes) {
    // One case in ten is a JSON-ish line, one a link, and the other eight a chat line.
    switch (rng() % 10) {
      case 0:
        out += R"({"nick":"user_)" + std::to_string(rng() % 100) + R"(","text":"ok","ts":)" +
               std::to_string(1700000000 + rng() % 1000000) + "}\n";
        break;
      case 1: out += "see https://example.org/thread/" + std::to_string(rng() % 5000) + "\n"; break;
      default: {
        out += "@user_" + std::to_string(rng() % 100) + " ";
        // Between 3 and 16 words per line (3 + 0..13).
        const std::size_t n = 3 + rng() % 14;
        for (std::size_t i = 0; i < n; ++i) {
          if (i) out += ' ';
          std::string w = words[rng() % words.size()];
          // Shifts the first letter to upper case, e.g. 'h' becomes 'H' for "hello".
          if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
          out += w;
        }
        out += enders[rng() % enders.size()] + "\n";
      }
    }
  }
  // Cuts the last line short, so the text is exactly `bytes` long, e.g. 256.
  out.resize(bytes);
  return out;
}

void BM_CompressTokens(benchmark::State& state) {
  const std::string text = chat_text(static_cast<std::size_t>(state.range(0)));
  Bytes out;
  for (auto _ : state) {
    // The same buffer is reused on each pass, and clearing it keeps one compression's output from
    // being appended to the last.
    out.clear();
    compress::compress_tokens(as_bytes(text), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // Taken from the last iteration's output; below 1 means the text shrank, e.g. 0.5 for half the
  // size.
  state.counters["ratio"] = static_cast<double>(out.size()) / static_cast<double>(text.size());
}
BENCHMARK(BM_CompressTokens)->Arg(256)->Arg(4096)->Arg(1 << 20);

void BM_Frame(benchmark::State& state) {
  const std::string text = chat_text(static_cast<std::size_t>(state.range(0)));
  Bytes out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(compress::frame(as_bytes(text), out));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Frame)->Arg(256)->Arg(1 << 20);

void BM_Unframe(benchmark::State& state) {
  const std::string text = chat_text(static_cast<std::size_t>(state.range(0)));
  Bytes framed;
  (void)compress::frame(as_bytes(text), framed);
  for (auto _ : state) {
    auto payload = compress::unframe(framed);
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Unframe)->Arg(256)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
