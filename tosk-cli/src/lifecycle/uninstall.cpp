#include "tosk_cli/lifecycle/uninstall.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "tosk_config/paths.h"
#include "tosk_platform/sys.h"

namespace tosk_cli::lifecycle::uninstall {

namespace {

namespace fs = std::filesystem;

// Every name tosk writes in its home folder. The cache folder is not among
// them: it stays.
constexpr std::array<std::string_view, 15> own_names{
    "config.dat",        "contacts.dat",         "credentials.dat",           "identity.dat",
    "signed-prekey.dat", "one-time-prekeys.dat", "one-time-prekeys-used.dat", "sealed-nonces.dat",
    "acking-devices.dat", "policy.json",         "http.json",                 "inbox",
    "rooms",             "outgoing",             "daemon.lock"};

// Copies of damaged files set aside beside their file, the first under the
// bare suffix and later ones numbered: "contacts.dat.bak", "contacts.dat.bak-1".
constexpr std::array<std::string_view, 3> set_aside_names{"contacts.dat.bak", "sealed-nonces.dat.bad",
                                                          "acking-devices.dat.bad"};

bool is_set_aside(std::string_view name) {
  for (auto base : set_aside_names) {
    if (!name.starts_with(base)) continue;
    auto rest = name.substr(base.size());
    if (rest.empty()) return true;
    if (!rest.starts_with('-') || rest.size() == 1) continue;
    rest.remove_prefix(1);
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  }
  return false;
}

// With TOSK_HOME set the cache folder lies inside the home folder; it is
// tosk's own and stays.
bool holds_only_the_cache(const fs::path& dir) {
  std::error_code ec;
  bool any = false;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "cache") return false;
    any = true;
  }
  return any && !ec;
}

// Why the home folder stays once tosk's own files left it.
std::string kept_line(const fs::path& dir) {
  if (holds_only_the_cache(dir)) {
    return "kept " + dir.string() +
           " \xE2\x80\x94 it holds tosk's cache folder (the daemon's log and partial downloads), which uninstall "
           "leaves";
  }
  return "kept " + dir.string() + " \xE2\x80\x94 it holds files tosk did not write";
}

// Direct messages still waiting in the outgoing folder: never delivered.
std::size_t unsent_messages(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir / "outgoing", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".dm") || name.ends_with(".dm.bad")) ++n;
  }
  return n;
}

// The daemon's claim on the home folder (an exclusive flock on
// "daemon.lock"), taken here for the length of the removal: a running daemon
// would write its files back, and one starting meanwhile is refused.
class HomeClaim {
 public:
  HomeClaim() = default;
  explicit HomeClaim(int fd) : fd_(fd) {}
  HomeClaim(HomeClaim&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  HomeClaim& operator=(HomeClaim&&) = delete;
  ~HomeClaim() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// Ours: a listed name, an identity set aside as corrupt, or an atomic
// writer's leftover ".{name}.tmp-…" of a listed file.
bool is_own(std::string_view name) {
  for (auto own : own_names)
    if (name == own) return true;
  if (name.starts_with("identity.dat.corrupt-") || is_set_aside(name)) return true;
  if (name.starts_with(".")) {
    const auto mark = name.find(".tmp-");
    if (mark != std::string_view::npos && mark > 1) {
      const auto target = name.substr(1, mark - 1);
      for (auto own : own_names)
        if (target == own) return true;
    }
  }
  return false;
}

tosk_protocol::Error io_error(const std::string& what, const fs::path& p, const std::error_code& ec) {
  return tosk_protocol::Error("io", ec.message()).context(what + " " + p.string());
}

// `p` names `home`, or a folder that holds it.
bool covers(const fs::path& p, const fs::path& home) {
  const auto a = p.lexically_normal();
  const auto b = home.lexically_normal();
  auto ai = a.begin();
  auto bi = b.begin();
  for (; ai != a.end() && bi != b.end(); ++ai, ++bi) {
    if (ai->empty()) break;  // trailing separator
    if (*ai != *bi) return false;
  }
  return ai == a.end() || ai->empty();
}

// No lock file: no daemon ever ran on this home, so none runs now. The
// claim is held until the removal ends.
tosk_protocol::Result<HomeClaim> claim_home(const fs::path& dir) {
  const fs::path lock = dir / "daemon.lock";
  const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link there is no lock a daemon would take either.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return HomeClaim{};
    return std::unexpected(io_error("open", lock, std::error_code(errno, std::generic_category())));
  }
  HomeClaim claim(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return tosk_protocol::fail("refused", "a tosk daemon is running on " + dir.string() +
                                                " \xE2\x80\x94 stop it with `tosk shutdown`, then uninstall");
    }
    return std::unexpected(io_error("lock", lock, std::error_code(errno, std::generic_category())));
  }
  return claim;
}

}  // namespace

tosk_protocol::Result<report::Report> run(const tosk_config::Env& env) {
  const auto home = tosk_platform::sys::home_dir(env);
  if (!home) return tosk_protocol::fail("refused", "HOME is not set \xE2\x80\x94 refusing to guess what to remove");
  std::error_code ec;
  const fs::path dir = fs::absolute(tosk_config::storage::tosk_dir(env), ec);
  if (dir.empty() || covers(dir, *home) || covers(dir, "/"))
    return tosk_protocol::fail("refused", "refusing to remove files from " + dir.string() +
                                              ": it is not a folder of tosk's own");

  // Refused before anything goes: a running daemon keeps its keys in memory
  // and would write them back.
  auto claim = claim_home(dir);
  if (!claim) return std::unexpected(std::move(claim.error()));

  std::vector<std::string> lines;
  const fs::path exe = *home / ".local/bin/tosk";
  if (fs::symlink_status(exe, ec).type() != fs::file_type::not_found && !ec) {
    if (!fs::remove(exe, ec) && ec) return std::unexpected(io_error("remove", exe, ec));
    lines.push_back("removed " + exe.string());
  }

  ec.clear();
  const auto st = fs::symlink_status(dir, ec);
  if (st.type() == fs::file_type::directory) {
    // Said before they go: these messages were never delivered.
    if (const std::size_t unsent = unsent_messages(dir); unsent > 0) {
      lines.push_back(fmt::format("removing {} unsent direct message{} from {} \xE2\x80\x94 {} never delivered",
                                  unsent, unsent == 1 ? "" : "s", (dir / "outgoing").string(),
                                  unsent == 1 ? "it was" : "they were"));
    }
    std::vector<fs::path> ours;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (is_own(it->path().filename().string())) ours.push_back(it->path());
    if (ec) return std::unexpected(io_error("read", dir, ec));
    std::sort(ours.begin(), ours.end());
    for (const auto& p : ours) {
      // remove_all removes a link itself, not what it points at.
      fs::remove_all(p, ec);
      if (ec) return std::unexpected(io_error("remove", p, ec));
    }
    if (fs::is_empty(dir, ec) && !ec) {
      fs::remove(dir, ec);
      if (ec) return std::unexpected(io_error("remove", dir, ec));
      lines.push_back("removed " + dir.string());
    } else {
      // The folder stays, so what went from it is named one by one: the
      // keys among it are gone for good.
      for (const auto& p : ours) lines.push_back("removed " + p.string());
      lines.push_back(kept_line(dir));
    }
  }
  lines.emplace_back("tosk uninstalled");
  return report::lines_report(std::move(lines));
}

}  // namespace tosk_cli::lifecycle::uninstall
