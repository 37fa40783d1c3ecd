/*
 * Tests the file primitives the other stores rely on. write_file creates the home folder as 0700
 * when missing, writes a 0600 temporary and renames it over the target. It writes through a
 * symlink to its target and reports failures as an error chain naming the step. read_file and
 * read_file_checked refuse folders, FIFOs and files over a size limit without blocking, the
 * checked form telling a missing file from a broken one. remove_stale_temporaries sweeps only
 * leftover temporaries whose writer process is gone; remove_file and move_aside handle removal and
 * keeping a copy aside.
 */
#include "tosk_config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "tosk_config/paths.h"
#include "tosk_config/testing/temp_home.h"

namespace tosk_config::storage {
namespace {

using testing::mode_of;
using testing::TempHome;

// Reads the whole file as a binary string; a missing file reads as "".
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// chmod after writing sets the exact mode, whatever the umask.
void put(const fs::path& p, std::string_view text, mode_t mode) {
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

// Sorted, so listings compare regardless of directory order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteFile, CreatesPrivateHomeFolderWithParentsAndPrivateFile) {
  TempHome home;
  // TOSK_HOME lies two levels under folders that do not exist yet, so write_file must create the
  // parents too.
  const Env env = Env::fixed({{"TOSK_HOME", (home.root() / "a" / "b" / "tosk").string()}});
  const auto path = config_path(env);
  const mode_t old_umask = ::umask(0);  // the modes must not depend on the umask
  auto ok = write_file(path, std::string_view("hello"), env);
  ::umask(old_umask);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(slurp(path), "hello");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(tosk_dir(env)), 0700u);
}

TEST(WriteFile, ReplacesAnExistingFileAndTightensItsMode) {
  TempHome home;
  const Env env = home.env();
  fs::create_directories(tosk_dir(env));
  const auto path = config_path(env);
  // A longer 0644 file is replaced by a shorter one: no old bytes remain and the mode drops to
  // 0600.
  put(path, "a much longer old content", 0644);
  ASSERT_TRUE(write_file(path, std::string_view("new"), env));
  EXPECT_EQ(slurp(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);
  // Only the target is left: the temporary file was renamed, not copied.
  EXPECT_EQ(names_in(tosk_dir(env)), std::vector<std::string>{"config.dat"});
}

TEST(WriteFile, ExistingHomeFolderKeepsItsMode) {
  TempHome home;
  const Env env = home.env();
  fs::create_directories(tosk_dir(env));
  ::chmod(tosk_dir(env).c_str(), 0750);
  ASSERT_TRUE(write_file(config_path(env), std::string_view("x"), env));
  EXPECT_EQ(mode_of(tosk_dir(env)), 0750u);
}

TEST(WriteFile, WritesThroughASymlinkAndKeepsTheLink) {
  // Dotfile managers link the settings into the home folder: a save updates
  // the file the link points to, atomically, and the link stays a link.
  struct Case {
    const char* name;
    bool relative;
    bool target_exists;
  };
  // A relative link is resolved from the link's own folder, and a dangling link gets its target
  // created.
  const Case cases[] = {{"absolute", false, true}, {"relative", true, true}, {"dangling", false, false}};
  for (const auto& c : cases) {
    TempHome home;
    const Env env = home.env();
    fs::create_directories(tosk_dir(env));
    fs::create_directories(home.root() / "dotfiles");
    const auto target = home.root() / "dotfiles" / "config.dat";
    if (c.target_exists) put(target, "old settings", 0644);
    const auto path = config_path(env);
    fs::create_symlink(c.relative ? fs::path("../dotfiles/config.dat") : target, path);
    auto ok = write_file(path, std::string_view("new"), env);
    ASSERT_TRUE(ok) << c.name << ": " << ok.error().message();
    EXPECT_TRUE(fs::is_symlink(path)) << c.name;
    EXPECT_EQ(slurp(target), "new") << c.name;
    EXPECT_EQ(mode_of(target), 0600u) << c.name;
    // Nothing besides the target is left in the target's folder.
    EXPECT_EQ(names_in(home.root() / "dotfiles"), std::vector<std::string>{"config.dat"}) << c.name;
    EXPECT_EQ(read_file(path), Bytes({'n', 'e', 'w'})) << c.name;
  }
}

TEST(WriteFile, LinkLoopIsAnErrorNamingTheFile) {
  TempHome home;
  const Env env = home.env();
  fs::create_directories(tosk_dir(env));
  const auto path = config_path(env);
  // A link to itself cannot be resolved: the error's last step is the open, and the link is left
  // in place.
  fs::create_symlink(path, path);
  auto r = write_file(path, std::string_view("x"), env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().back(), "open " + path.string());
  EXPECT_TRUE(fs::is_symlink(path));
}

TEST(WriteFile, EmptyBufferGivesEmptyFile) {
  TempHome home;
  const Env env = home.env();
  ASSERT_TRUE(write_file(config_path(env), std::string_view(""), env));
  EXPECT_EQ(fs::file_size(config_path(env)), 0u);
}

TEST(WriteFile, FailuresNameTheStepAndLeaveNothingBehind) {
  TempHome home;
  const Env env = home.env();
  // The target's own folder is never created: only the home folder is.
  const auto deep = tosk_dir(env) / "missing" / "file.dat";
  auto r = write_file(deep, std::string_view("x"), env);
  ASSERT_FALSE(r);
  // The message joins the step with the OS error text and number. The home folder is made but
  // stays empty.
  EXPECT_EQ(r.error().message(), "open " + deep.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(names_in(tosk_dir(env)), std::vector<std::string>{});

  // A home folder that cannot be created.
  put(home.root() / "plain", "", 0600);
  const Env blocked = Env::fixed({{"TOSK_HOME", (home.root() / "plain" / "tosk").string()}});
  auto b = write_file(config_path(blocked), std::string_view("x"), blocked);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().chain().back(), "create ~/.tosk directory");

  // A folder standing where the file should be: the rename fails.
  fs::create_directories(config_path(env));
  auto d = write_file(config_path(env), std::string_view("x"), env);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().chain().back(), "rename " + config_path(env).string());
  EXPECT_EQ(names_in(tosk_dir(env)), std::vector<std::string>{"config.dat"});
}

TEST(ReadFile, Outcomes) {
  TempHome home;
  const auto dir = home.root();
  put(dir / "empty", "", 0600);
  put(dir / "data", "abc", 0600);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "data", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  // Plain reads give nullopt for missing, folder and FIFO alike; an empty file is an empty vector,
  // not nullopt.
  EXPECT_EQ(read_file(dir / "missing"), std::nullopt);
  ASSERT_TRUE(read_file(dir / "empty"));
  EXPECT_TRUE(read_file(dir / "empty")->empty());
  EXPECT_EQ(read_file(dir / "data"), Bytes({'a', 'b', 'c'}));
  EXPECT_EQ(read_file(dir / "folder"), std::nullopt);
  EXPECT_EQ(read_file(dir / "link"), Bytes({'a', 'b', 'c'}));  // the user's own link is followed
  EXPECT_EQ(read_file(dir / "fifo"), std::nullopt);  // a FIFO does not hang

  // The checked reader tells "missing" from "broken".
  auto missing = read_file_checked(dir / "missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
  // Folder and FIFO are errors whose chain ends in "read <path>", unlike a missing file, which is
  // a success holding nullopt.
  for (const char* name : {"folder", "fifo"}) {
    auto r = read_file_checked(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().chain().back(), "read " + (dir / name).string());
  }
}

TEST(ReadFile, ErrorsSayWhatIsWrongWithTheFile) {
  TempHome home;
  const auto dir = home.root();
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Sparse: 64 GiB claimed, nothing stored. Reading it must not try to
  // allocate its size.
  {
    std::ofstream(dir / "huge") << "";
    std::error_code ec;
    fs::resize_file(dir / "huge", std::uint64_t{64} << 30, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  put(dir / "five", "12345", 0600);

  struct Case {
    const char* name;
    std::uint64_t limit;
    std::string error;  // empty: the read succeeds
  };
  // The limit is inclusive: five bytes pass a limit of 5 and fail 4, and default_read_limit is
  // 16777216 bytes. The plain reader gives nullopt in each failing case.
  const Case cases[] = {
      {"folder", default_read_limit, "not a regular file (a folder)"},
      {"fifo", default_read_limit, "not a regular file (a FIFO)"},
      {"huge", default_read_limit, "file of 68719476736 bytes, above the limit of 16777216"},
      {"five", 4, "file of 5 bytes, above the limit of 4"},
      {"five", 5, ""},
  };
  for (const auto& c : cases) {
    auto r = read_file_checked(dir / c.name, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      ASSERT_TRUE(*r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "read " + (dir / c.name).string() + ": " + c.error) << c.name;
    EXPECT_EQ(read_file(dir / c.name, c.limit), std::nullopt) << c.name;
  }
}

TEST(ReadFile, UnreadableFileIsAnErrorWhenChecked) {
  // Root bypasses file permissions, so the 0000 file would be readable.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempHome home;
  put(home.root() / "secret", "x", 0000);
  EXPECT_EQ(read_file(home.root() / "secret"), std::nullopt);
  EXPECT_FALSE(read_file_checked(home.root() / "secret"));
}

// A process id that no longer runs: a child that has exited and been reaped.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return pid;
}

TEST(StaleTemporaries, OnlyOursWhoseWriterIsGoneAreRemoved) {
  TempHome home;
  const fs::path dir = home.root();
  const std::string dead = std::to_string(dead_pid());
  // The parent process is still running, so its temporaries count as in use.
  const std::string live = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string name;
    enum { file, folder, symlink } kind;
    bool removed;
  };
  // Only names of the form ".<target>.tmp-<pid>-<n>-<n>", left as regular files by a dead pid, are
  // removed: three here. A target name that itself contains ".tmp-" still matches. A missing dot
  // or target, two numeric parts, a non-digit, an empty part, pid 0, a folder or a symlink keep
  // the entry.
  const Case cases[] = {
      {".config.dat.tmp-" + dead + "-0-0", Case::file, true},
      {".credentials.dat.tmp-" + dead + "-17-3", Case::file, true},
      {".a.tmp-b.tmp-" + dead + "-1-0", Case::file, true},
      {".config.dat.tmp-" + live + "-0-0", Case::file, false},  // still writing
      {".config.dat.tmp-" + self + "-0-0", Case::file, false},
      {".config.dat.tmp-" + dead + "-0", Case::file, false},
      {".config.dat.tmp-" + dead + "-0-0x", Case::file, false},
      {".config.dat.tmp-" + dead + "--0", Case::file, false},
      {".config.dat.tmp-0-0-0", Case::file, false},
      {"config.dat.tmp-" + dead + "-0-0", Case::file, false},
      {".tmp-" + dead + "-0-0", Case::file, false},
      {".x.tmp-" + dead + "-0-0", Case::folder, false},
      {".y.tmp-" + dead + "-0-0", Case::symlink, false},
      {"config.dat", Case::file, false},
  };
  put(dir / "target", "keep", 0600);
  for (const auto& c : cases) {
    switch (c.kind) {
      case Case::file: put(dir / c.name, "x", 0600); break;
      case Case::folder: fs::create_directory(dir / c.name); break;
      case Case::symlink: fs::create_symlink(dir / "target", dir / c.name); break;
    }
  }
  EXPECT_EQ(remove_stale_temporaries(dir), 3u);
  for (const auto& c : cases) {
    // symlink_status looks at the entry itself, so a link is judged by whether it exists, not by
    // its target.
    EXPECT_EQ(fs::symlink_status(dir / c.name).type() == fs::file_type::not_found, c.removed) << c.name;
  }
  // The symlinked target is untouched by the sweep.
  EXPECT_EQ(slurp(dir / "target"), "keep");
  // A missing folder is not an error: nothing is removed.
  EXPECT_EQ(remove_stale_temporaries(dir / "missing"), 0u);
}

// The sweep knows the very names the writer makes.
TEST(StaleTemporaries, NamesMadeByTheWriterAreRecognised) {
  TempHome home;
  const fs::path target = home.root() / "config.dat";
  // create_temporary opens a 0600 file named for the target and this process's pid.
  auto tmp = create_temporary(target);
  ASSERT_TRUE(tmp) << tmp.error().message();
  ::close(tmp->fd);
  const std::string name = tmp->path.filename().string();
  const std::string prefix = ".config.dat.tmp-" + std::to_string(::getpid()) + "-";
  ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
  EXPECT_EQ(mode_of(tmp->path), 0600u);
  // A temporary belonging to the running process is never swept.
  EXPECT_EQ(remove_stale_temporaries(home.root()), 0u) << "this process may still be writing it";
  // The same name left by a writer that is gone.
  const fs::path orphan = home.root() / (".config.dat.tmp-" + std::to_string(dead_pid()) + name.substr(prefix.size() - 1));
  fs::rename(tmp->path, orphan);
  EXPECT_EQ(remove_stale_temporaries(home.root()), 1u);
  EXPECT_FALSE(fs::exists(orphan));
}

TEST(RemoveFile, MissingFileIsFine) {
  TempHome home;
  put(home.root() / "f", "x", 0600);
  EXPECT_TRUE(remove_file(home.root() / "f"));
  EXPECT_FALSE(fs::exists(home.root() / "f"));
  // Removing a file that is already gone still succeeds.
  EXPECT_TRUE(remove_file(home.root() / "f"));
}

TEST(MoveAside, NeverReplacesAnEarlierCopy) {
  TempHome home;
  const auto f = home.root() / "identity.dat";
  put(f, "one", 0600);
  // move_aside appends the suffix, and a taken name gets "-1" added, so the first copy is never
  // overwritten. The source is gone afterwards, and a missing source fails.
  auto first = move_aside(f, ".corrupt-7");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename(), "identity.dat.corrupt-7");
  put(f, "two", 0600);
  auto second = move_aside(f, ".corrupt-7");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "identity.dat.corrupt-7-1");
  EXPECT_EQ(slurp(*first), "one");
  EXPECT_EQ(slurp(*second), "two");
  EXPECT_FALSE(fs::exists(f));
  EXPECT_FALSE(move_aside(f, ".x"));
}

}  // namespace
}  // namespace tosk_config::storage
