/*
 * Checks the Blake3 hasher against the test-vector file for every backend in plain, keyed and
 * derive-key modes, across many feeding splits, output lengths and output offsets. It also checks
 * that finalize leaves the hasher usable. Large random inputs compare each backend with the
 * portable one, and when a b3sum binary is installed its output must match too. The vectors are
 * parsed once and shared by all tests, and make fixes the mode and then the backend before any
 * input is fed.
 */
#include "tosk_protocol/crypto/blake3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "tosk_protocol/hex.h"

namespace tosk_protocol::crypto {
namespace {

struct Vectors {
  std::string key;
  std::string context;
  nlohmann::json cases;
};

const Vectors& vectors() {
  // Parsed once on first use; a missing or malformed file makes the JSON parse or at() throw,
  // which fails the test.
  static const Vectors v = [] {
    std::ifstream f(std::string(TOSK_TESTDATA_DIR) + "/blake3_test_vectors.json");
    auto j = nlohmann::json::parse(f);
    return Vectors{j.at("key").get<std::string>(), j.at("context_string").get<std::string>(),
                   j.at("cases")};
  }();
  return v;
}

Bytes vector_input(std::size_t len) {
  Bytes in(len);
  // Byte i is i mod 251, so an input of any length can be rebuilt from input_len alone.
  for (std::size_t i = 0; i < len; ++i) in[i] = static_cast<std::uint8_t>(i % 251);
  return in;
}

std::span<const std::uint8_t, 32> key_span(const std::string& key) {
  // The key string must hold at least 32 bytes; only the first 32 are used.
  return std::span<const std::uint8_t, 32>(as_bytes(key).first<32>());
}

enum class Mode { hash, keyed, derive };

Blake3 make(Mode m, Blake3Backend b) {
  const auto& v = vectors();
  Blake3 h = m == Mode::hash    ? Blake3()
             : m == Mode::keyed ? Blake3::keyed(key_span(v.key))
                                : Blake3::derive_key(v.context);
  h.use_backend(b);
  return h;
}

// Feeds `in` in pieces of `step` bytes (0: all at once).
Bytes run(Blake3 h, ByteView in, std::size_t step, std::size_t out_len, std::uint64_t offset = 0) {
  if (step == 0) {
    h.update(in);
  } else {
    // The last piece is shorter when step does not divide the length: 100 bytes at step 63 go in
    // as 63 and then 37.
    for (std::size_t i = 0; i < in.size(); i += step) {
      h.update(in.subspan(i, std::min(step, in.size() - i)));
    }
  }
  Bytes out(out_len);
  // offset skips that many bytes of the output stream before out is filled.
  h.finalize_xof(out, offset);
  return out;
}

TEST(Blake3, OfficialVectorsEveryModeLengthAndBackend) {
  // A fixed count guards against a truncated vector file quietly shrinking coverage.
  ASSERT_EQ(vectors().cases.size(), 35u);
  for (auto backend : blake3_backends()) {
    for (const auto& c : vectors().cases) {
      const auto len = c.at("input_len").get<std::size_t>();
      const Bytes in = vector_input(len);
      for (auto [mode, field] : {std::pair{Mode::hash, "hash"}, std::pair{Mode::keyed, "keyed_hash"},
                                 std::pair{Mode::derive, "derive_key"}}) {
        const std::string want = c.at(field).get<std::string>();
        SCOPED_TRACE(std::string(name(backend)) + " " + field + " len=" + std::to_string(len));
        // Extended output, all at once and fed in awkward pieces.
        for (std::size_t step : {0, 1, 63, 64, 65, 1023, 1024, 1025, 4097}) {
          if (step == 1 && len > 8192) continue;  // slow and adds nothing
          // want is hex, so half its length is the byte count to request.
          EXPECT_EQ(hex::encode(run(make(mode, backend), in, step, want.size() / 2)), want)
              << "step " << step;
        }
        // The default-length output is the extended output's prefix.
        Blake3 h = make(mode, backend);
        h.update(in);
        // finalize's 32 bytes are the first 64 hex characters of the extended output.
        EXPECT_EQ(hex::encode(h.finalize()), want.substr(0, 64));
      }
    }
  }
}

TEST(Blake3, FreeFunctionsMatchVectors) {
  const auto& c = vectors().cases.back();
  const Bytes in = vector_input(c.at("input_len").get<std::size_t>());
  EXPECT_EQ(hex::encode(blake3(in)), c.at("hash").get<std::string>().substr(0, 64));
  EXPECT_EQ(hex::encode(blake3_keyed(key_span(vectors().key), in)),
            c.at("keyed_hash").get<std::string>().substr(0, 64));
  EXPECT_EQ(hex::encode(blake3_derive_key(vectors().context, in)),
            c.at("derive_key").get<std::string>().substr(0, 64));
  // The whole expected derive_key string is compared, so 131 must equal its length in bytes.
  Bytes long_out(131);
  blake3_derive_key(vectors().context, in, long_out);
  EXPECT_EQ(hex::encode(long_out), c.at("derive_key").get<std::string>());
}

TEST(Blake3, SeekingIntoTheOutputStream) {
  const auto& c = vectors().cases[10];
  const Bytes in = vector_input(c.at("input_len").get<std::size_t>());
  const Bytes full = *hex::decode_vec(c.at("hash").get<std::string>());
  for (std::uint64_t offset : {1, 31, 32, 63, 64, 65, 100}) {
    // Requesting full.size() - offset bytes makes the seeked output end exactly at the vector's
    // last byte; offset 100 skips the first 100 bytes.
    Bytes part = run(make(Mode::hash, Blake3Backend::portable), in, 0, full.size() - offset, offset);
    EXPECT_EQ(part, Bytes(full.begin() + static_cast<std::ptrdiff_t>(offset), full.end()))
        << offset;
  }
}

TEST(Blake3, FinalizeLeavesTheHasherUsable) {
  const Bytes in = vector_input(5000);
  Blake3 h;
  h.update(ByteView(in).first(2000));
  const auto early = h.finalize();
  EXPECT_EQ(early, blake3(ByteView(in).first(2000)));
  // Input fed after the earlier finalize continues the same stream, so this result is the hash of
  // all 5000 bytes.
  h.update(ByteView(in).subspan(2000));
  EXPECT_EQ(h.finalize(), blake3(in));
}

// Inputs past the official lengths (several batches, odd tails) agree
// between every backend and the portable one, fed whole and in pieces.
TEST(Blake3, BackendsAgreeOnLargeInputs) {
  // A fixed seed keeps the input the same on every run.
  std::mt19937_64 rng(42);
  Bytes in(3 * 1024 * 1024 + 777);
  for (auto& b : in) b = static_cast<std::uint8_t>(rng());
  // Lengths past one 64 KiB span, a length one byte over a boundary, and the full 3 MiB + 777
  // exercise many chunks and odd tails.
  for (std::size_t len : {std::size_t{65 * 1024}, std::size_t{129 * 1024 + 1}, std::size_t{1024 * 1024}, in.size()}) {
    ByteView v = ByteView(in).first(len);
    const Bytes want = run(make(Mode::hash, Blake3Backend::portable), v, 0, 32);
    for (auto backend : blake3_backends()) {
      // A piece of 65536 + 3 bytes puts feeding boundaries off the 1024-byte chunk edges.
      for (std::size_t step : {0, 1000, 65536 + 3}) {
        EXPECT_EQ(run(make(Mode::keyed, backend), v, step, 32),
                  run(make(Mode::keyed, Blake3Backend::portable), v, 0, 32))
            << name(backend) << " keyed len=" << len << " step=" << step;
        EXPECT_EQ(run(make(Mode::hash, backend), v, step, 32), want)
            << name(backend) << " len=" << len << " step=" << step;
      }
    }
  }
}

// ---- cross-check with the b3sum program ---------------------------------

std::string b3sum_path() {
  // Only these two fixed paths are probed; an empty result makes the cross-check skip.
  for (const char* p : {"/usr/bin/b3sum", "/usr/local/bin/b3sum"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// Runs b3sum with fixed arguments on a file we wrote; returns the hex line.
std::string run_b3sum(const std::string& exe, const std::string& args, const std::string& file) {
  // The file path is single-quoted for the shell, and --no-names leaves only the hex digest on the
  // output line.
  std::string cmd = exe + " --num-threads 1 " + args + " --no-names '" + file + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Blake3, AgreesWithB3sumOnRandomInputs) {
  const std::string exe = b3sum_path();
  if (exe.empty()) GTEST_SKIP() << "b3sum not installed";
  char dir_template[] = "/tmp/tosk-blake3-XXXXXX";
  // mkdtemp replaces the Xs in place with a unique suffix, so dir_template then names the new
  // directory.
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  const std::string file = (dir / "input").string();
  const std::string context = "tosk test 2026 derive context";

  // Seeded from random_device, so the eight extra lengths and all input bytes differ between runs.
  std::mt19937_64 rng(std::random_device{}());
  std::vector<std::size_t> lengths = {0, 1, 64, 1023, 1024, 1025, 2048, 31 * 1024 + 5,
                                      64 * 1024, 64 * 1024 + 1, 1024 * 1024 + 333};
  for (int i = 0; i < 8; ++i) lengths.push_back(rng() % (300 * 1024));
  for (std::size_t len : lengths) {
    Bytes in(len);
    for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    {
      // The stream closes at the end of this block, so its bytes are written out before b3sum
      // reads the file.
      std::ofstream f(file, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size()));
    }
    const std::string plain = run_b3sum(exe, "", file);
    const std::string derived = run_b3sum(exe, "--derive-key '" + context + "'", file);
    const std::string extended = run_b3sum(exe, "--length 200", file);
    for (auto backend : blake3_backends()) {
      SCOPED_TRACE(std::string(name(backend)) + " len=" + std::to_string(len));
      EXPECT_EQ(hex::encode(Blake3().use_backend(backend).update(in).finalize()), plain);
      EXPECT_EQ(hex::encode(Blake3::derive_key(context).use_backend(backend).update(in).finalize()),
                derived);
      Bytes out(200);
      Blake3().use_backend(backend).update(in).finalize_xof(out);
      EXPECT_EQ(hex::encode(out), extended);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tosk_protocol::crypto
