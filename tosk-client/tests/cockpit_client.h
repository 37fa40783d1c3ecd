// For the cockpit's end-to-end tests: the loopback ports held for the
// cockpits they start, and a tiny blocking HTTP/1.1 client over a raw
// loopback socket (one request per connection, or an open event stream read
// line by line). Every read has a deadline.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tosk_platform/discovery.h"

namespace tosk_test {

// A loopback port held for a daemon the test starts, for as long as the
// object lives. A port found free and closed again is open to every other
// test until the daemon binds it; this one is bound with SO_REUSEADDR and
// never listens, so the kernel hands it to no other socket (neither as an
// ephemeral port nor to a plain bind), while the daemon, which binds with
// SO_REUSEADDR too, can still listen on it (and again after a restart).
// Until a daemon listens there, a connection to it is refused.
class PortReservation {
 public:
  PortReservation() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool held = fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    EXPECT_TRUE(held) << "could not hold a loopback port";
    port_ = held ? ntohs(a.sin_port) : 0;
  }
  ~PortReservation() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct CockpitInfo {
  std::uint16_t port = 0;
  std::string token;
};

// Polls for the discovery file (http.json) a daemon writes once its cockpit
// is up.
inline std::optional<CockpitInfo> discover_at(const std::filesystem::path& http_json,
                                              std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(http_json);
    std::stringstream text;
    text << in.rdbuf();
    if (auto d = tosk_platform::discovery::from_json(text.str())) return CockpitInfo{d->port, d->token};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

class HttpConn {
 public:
  explicit HttpConn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HttpConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const auto n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads until `done(buffer)` holds, the peer closes, or the deadline.
  template <class Done>
  bool read_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(buf_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      const auto n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) {
        closed_ = true;
        return done(buf_);
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Whether the peer closed (or reset) within the deadline.
  bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    read_until([this](const std::string&) { return closed_; }, limit);
    return closed_;
  }

  std::string& buffer() { return buf_; }

 private:
  int fd_ = -1;
  std::string buf_;
  bool closed_ = false;
};

struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;
};

inline std::string http_request(const std::string& method, const std::string& target, const std::string& token,
                                const std::string& body = {}, const std::string& extra = {}) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!token.empty()) r += "X-Tosk-Token: " + token + "\r\n";
  r += extra;
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

// One request on a fresh connection; none when no whole reply came.
inline std::optional<HttpReply> http_call(std::uint16_t port, const std::string& method, const std::string& target,
                                          const std::string& token, const std::string& body = {},
                                          std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  HttpConn c(port);
  if (!c.ok() || !c.send(http_request(method, target, token, body))) return std::nullopt;
  auto whole = [](const std::string& b) {
    const auto end = b.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const auto cl = b.find("Content-Length: ");
    if (cl == std::string::npos || cl > end) return false;
    return b.size() >= end + 4 + std::stoul(b.substr(cl + 16));
  };
  if (!c.read_until(whole, limit)) return std::nullopt;
  const auto& b = c.buffer();
  const auto end = b.find("\r\n\r\n");
  HttpReply r;
  r.head = b.substr(0, end);
  r.status = std::stoi(b.substr(9, 3));
  r.body = b.substr(end + 4);
  return r;
}

}  // namespace tosk_test
