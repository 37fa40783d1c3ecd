// Test support: the stand-in relay over https, its CA trusted by this
// process's HTTPS client, and what it recorded. Header-only; tests only.
#pragma once

#include <stdlib.h>

#include <cctype>
#include <optional>
#include <string>

#include "daemon_process.h"
#include "standin_process.h"
#include "tosk_config/env.h"
#include <nlohmann/json.hpp>

namespace tosk_test {

using Json = nlohmann::json;

// The stand-in over https with its CA trusted by this process's client.
struct HttpsRelay {
  HttpsRelay() : relay(pki_args()) {
    ::setenv("SSL_CERT_FILE", (world.root() / "pki" / "ca.pem").c_str(), 1);
  }
  ~HttpsRelay() { ::unsetenv("SSL_CERT_FILE"); }

  std::vector<std::string> pki_args() {
    fs::create_directories(world.root() / "pki");
    return {"--tls", (world.root() / "pki").string()};
  }

  tosk_config::Env env(tosk_config::Env::Vars extra = {}) const {
    tosk_config::Env::Vars vars{{"HOME", world.root().string()},
                                {"TOSK_HOME", world.home().string()},
                                {"TOSK_SERVER", relay.wss_url()}};
    for (auto& [k, v] : extra) vars.insert_or_assign(k, v);
    return tosk_config::Env(std::move(vars));
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(relay.port()); }

  // The n-th HTTP request the stand-in saw (0 first).
  std::optional<Json> request(std::size_t n) {
    std::size_t seen = 0;
    return relay.wait_event([&](const Json& j) { return j.value("ev", "") == "http" && seen++ == n; });
  }
  std::size_t requests() {
    std::size_t n = 0;
    for (const auto& e : relay.events()) n += e.value("ev", "") == "http";
    return n;
  }

  World world;
  StandIn relay;
};

inline std::optional<std::string> header(const Json& req, const std::string& name) {
  for (const auto& h : req["headers"]) {
    std::string n = h[0];
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == name) return h[1].get<std::string>();
  }
  return std::nullopt;
}

}  // namespace tosk_test
