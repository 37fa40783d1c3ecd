// tosk-standin-relay: a small relay for the tests, never installed.
//   --listen ADDR   (127.0.0.1)   --port N (0 = any)
//   --tls DIR       serve wss with a fresh test CA written to DIR/ca.pem
//   --tls-name NAME the leaf's name instead of 127.0.0.1 and localhost (repeatable)
//   --cohort ID:NICK,NICK  a cohort whose lobby these nicks may join (repeatable)
#include <charconv>
#include <cstdio>
#include <string_view>

#include "server.h"

int main(int argc, char** argv) {
  tosk_standin::Options opts;
  bool named = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value for %s\n", argv[i]);
      return 2;
    }
    const std::string_view val = argv[++i];
    if (arg == "--listen") {
      opts.listen = std::string(val);
    } else if (arg == "--port") {
      unsigned p = 0;
      auto [end, ec] = std::from_chars(val.data(), val.data() + val.size(), p);
      if (ec != std::errc{} || end != val.data() + val.size() || p > 65535) {
        std::fprintf(stderr, "bad port: %s\n", argv[i]);
        return 2;
      }
      opts.port = static_cast<std::uint16_t>(p);
    } else if (arg == "--tls") {
      opts.tls_dir = std::string(val);
    } else if (arg == "--tls-name") {
      if (!named) opts.tls_names.clear();
      named = true;
      opts.tls_names.emplace_back(val);
    } else if (arg == "--cohort") {
      const auto colon = val.find(':');
      std::int64_t id = 0;
      auto [end, ec] = std::from_chars(val.data(), val.data() + (colon == std::string_view::npos ? 0 : colon), id);
      if (colon == std::string_view::npos || ec != std::errc{} || end != val.data() + colon) {
        std::fprintf(stderr, "bad cohort: %s\n", argv[i]);
        return 2;
      }
      auto& nicks = opts.cohorts[id];
      std::string_view rest = val.substr(colon + 1);
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        nicks.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i - 1]);
      return 2;
    }
  }
  return tosk_standin::run_server(opts);
}
