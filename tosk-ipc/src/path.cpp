#include "tosk_ipc/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tosk_protocol/codec/reader.h"

namespace tosk_ipc {

using tosk_protocol::Error;
using tosk_protocol::Result;

namespace {

std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string join(std::string base, std::string_view name) {
  if (!base.empty() && base.back() != '/') base.push_back('/');
  base.append(name);
  return base;
}

// mkdir -p; errors are ignored (the later bind or connect reports them).
// Folders we create are private: the socket inside is the daemon's door.
void create_folders(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string prefix = path.substr(0, i);
      if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
  }
}

}  // namespace

Result<std::string> default_socket_path(const EnvLookup& env) {
  if (auto s = non_empty(env, "TOSK_SOCKET")) return *s;
  // A home of its own is a profile of its own: its daemon's socket sits in
  // that home's cache folder, beside the daemon's log, so a second profile
  // of the same user never reaches the first one's daemon and identity.
  if (auto home = non_empty(env, "TOSK_HOME")) {
    const std::string folder = join(*home, "cache");
    create_folders(folder);
    return join(folder, "daemon.sock");
  }
  if (auto r = non_empty(env, "XDG_RUNTIME_DIR"); r && tosk_protocol::valid_utf8(*r)) {
    return join(*r, "tosk.sock");
  }
  std::string base;
  if (auto c = non_empty(env, "XDG_CACHE_HOME")) base = *c;
  else if (auto h = non_empty(env, "HOME")) base = join(*h, ".cache");
  else return std::unexpected(Error("internal", "no cache dir"));
  const std::string folder = join(base, "tosk");
  create_folders(folder);
  return join(folder, "daemon.sock");
}

UnixAddress::UnixAddress(UnixAddress&& o) noexcept
    : addr(o.addr), len(o.len), folder_fd(std::exchange(o.folder_fd, -1)) {}

UnixAddress& UnixAddress::operator=(UnixAddress&& o) noexcept {
  if (this != &o) {
    if (folder_fd >= 0) ::close(folder_fd);
    addr = o.addr;
    len = o.len;
    folder_fd = std::exchange(o.folder_fd, -1);
  }
  return *this;
}

UnixAddress::~UnixAddress() {
  if (folder_fd >= 0) ::close(folder_fd);
}

namespace {

// `path` (without NUL bytes) into `a`, when it fits with its terminator.
bool fill_path(UnixAddress& a, std::string_view path) {
  if (path.size() >= sizeof(a.addr.sun_path)) return false;
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  a.addr.sun_path[path.size()] = '\0';
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// A path too long for an address, named through a handle on its folder: the
// kernel resolves "/proc/self/fd/N" to that folder, so bind and connect
// reach the same file the long path names, whatever the folder's depth.
Result<UnixAddress> through_folder(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::unexpected(Error("internal", "path must be shorter than SUN_LEN"));
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const std::string_view name = std::string_view(path).substr(slash + 1);
  UnixAddress a;
  a.addr.sun_family = AF_UNIX;
  a.folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (a.folder_fd < 0) {
    return std::unexpected(Error("internal", std::strerror(errno)).context("open the socket's folder"));
  }
  const std::string short_path = "/proc/self/fd/" + std::to_string(a.folder_fd) + "/" + std::string(name);
  if (!fill_path(a, short_path)) return std::unexpected(Error("internal", "path must be shorter than SUN_LEN"));
  return a;
}

}  // namespace

Result<UnixAddress> unix_address(const std::string& path) {
  UnixAddress a;
  a.addr.sun_family = AF_UNIX;
  constexpr std::size_t cap = sizeof(a.addr.sun_path);  // 108
  if (!path.empty() && path[0] == '\0') {
    if (path.size() > cap) {
      return std::unexpected(Error("internal", "abstract socket name must be shorter than SUN_LEN"));
    }
    std::memcpy(a.addr.sun_path, path.data(), path.size());
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    return a;
  }
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(Error("internal", "paths must not contain interior null bytes"));
  }
  if (!fill_path(a, path)) return through_folder(path);
  return a;
}

std::string display_path(const std::string& path) {
  if (!path.empty() && path[0] == '\0') return "@" + path.substr(1);
  return path;
}

}  // namespace tosk_ipc
