// The sign-in instructions, identity card input, the browser opener and the
// blocking-task runner.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tosk_cli/blocking_task.h"
#include "tosk_cli/browser.h"
#include "tosk_cli/card_input.h"
#include "tosk_cli/login_text.h"
#include "tosk_config/config.h"
#include "tosk_config/testing/temp_home.h"

namespace tosk_cli {
namespace {

namespace fs = std::filesystem;

// The site named is the one of the relay in use, where the key is redeemed.
TEST(LoginText, SevenLinesNamingTheSiteOfTheRelayInUse) {
  tosk_config::testing::TempHome home;
  const std::pair<tosk_config::Env::Vars, std::string> cases[] = {
      {{}, tosk_config::site_origin()},
      {{{"TOSK_SERVER", "wss://relay.example:8443/ws"}}, "https://relay.example:8443"},
      {{{"TOSK_SERVER", "https://chat.example.org"}}, "https://chat.example.org"},
  };
  for (const auto& [vars, site] : cases) {
    const auto l = std::get<report::Lines>(login::instructions(home.env(vars))).lines;
    ASSERT_EQ(l.size(), 7u);
    EXPECT_EQ(l[1], "  1. open " + site + " and sign in");
    EXPECT_EQ(l[3], "  3. choose \"sign in a device\" and copy the key it shows once");
    EXPECT_EQ(l[5], "");
  }
}

// No path and "-" both read stdin, and only an empty stdin is an error; an empty file is returned
// as empty bytes. Each pass first reopens stdin on the empty file, then on the card file.
TEST(CardInput, StdinAndFiles) {
  tosk_config::testing::TempHome home;
  const auto empty = home.root() / "empty";
  const auto card = home.root() / "card";
  std::ofstream{empty};
  std::ofstream(card) << "CARD";
  for (const std::optional<std::string>& path : {std::optional<std::string>(), std::optional<std::string>("-")}) {
    ASSERT_NE(std::freopen(empty.c_str(), "r", stdin), nullptr);
    auto r = id::read_card_input(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "empty identity card on stdin");
    ASSERT_NE(std::freopen(card.c_str(), "r", stdin), nullptr);
    EXPECT_EQ(id::read_card_input(path), tosk_protocol::Bytes({'C', 'A', 'R', 'D'}));
  }
  EXPECT_EQ(id::read_card_input(empty.string()), tosk_protocol::Bytes{});
  auto missing = id::read_card_input((home.root() / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("read identity card " + (home.root() / "nope").string() + ": "));
  // Points stdin back at /dev/null, so later tests don't read the temporary card file.
  ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
}

// Stub openers on a private PATH that write their arguments to a file.
struct Stubs {
  // The temporary directory holds the stub scripts and the files they write.
  tosk_config::testing::TempHome dir;
  std::string saved_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  // Replaces PATH with the stub directory alone, so the browser opener can find only the stubs
  // added here.
  Stubs() { ::setenv("PATH", dir.root().c_str(), 1); }
  // Puts back the PATH saved at construction.
  ~Stubs() { ::setenv("PATH", saved_path.c_str(), 1); }

  // The script writes its argument count and then each argument, one per line, into a .tmp file
  // and renames it to .out. The .out file therefore appears only once it is complete, and seen()
  // never reads a partial write.
  void add(const std::string& name) {
    const auto p = dir.root() / name;
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" << (dir.root() / (name + ".out")).string()
                     << ".tmp\" && /bin/mv \"" << (dir.root() / (name + ".out")).string() << ".tmp\" \""
                     << (dir.root() / (name + ".out")).string() << "\"\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // What the stub recorded, waiting for it up to 10 s.
  std::string seen(const std::string& name) const {
    const auto out = dir.root() / (name + ".out");
    // Polls every 20 ms for up to 10 s, for the case where the opener is still running when
    // open_browser returns. After the deadline it returns whatever is there, which is empty if
    // nothing was written.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// The URL holds '?' and ';' so that "1\n" proves it arrived as one argument. An empty or
// unfindable BROWSER falls back to xdg-open. A BROWSER value with a space is run as one program
// name, not split into words. With no BROWSER and no opener on PATH, open_browser reports failure.
TEST(Browser, Candidates) {
  const std::string url = "http://127.0.0.1:1/?a=1;b";
  {
    Stubs s;
    s.add("xdg-open");
    for (const tosk_config::Env& env : {tosk_config::Env::fixed({{"BROWSER", ""}}),
                                        tosk_config::Env::fixed({{"BROWSER", "no-such-browser"}})}) {
      // Removes the previous pass's output, so seen() waits for this call's record and not the
      // last one.
      fs::remove(s.dir.root() / "xdg-open.out");
      EXPECT_TRUE(web::open_browser(url, env));
      EXPECT_EQ(s.seen("xdg-open"), "1\n" + url + "\n");
    }
  }
  {
    Stubs s;
    s.add("my browser");
    EXPECT_TRUE(web::open_browser(url, tosk_config::Env::fixed({{"BROWSER", "my browser"}})));
    EXPECT_EQ(s.seen("my browser"), "1\n" + url + "\n");
  }
  {
    Stubs s;
    EXPECT_FALSE(web::open_browser(url, tosk_config::Env::fixed({})));
  }
}

TEST(BlockingTask, CrashIsAnError) {
  // A normal result passes through unchanged.
  auto ok = blocking::run<int>([] { return tosk_protocol::Result<int>(7); }, "join update task");
  EXPECT_EQ(ok, 7);
  // An exception thrown by the task becomes an error: the context string, a colon, then the
  // exception's text.
  auto crash = blocking::run<int>([]() -> tosk_protocol::Result<int> { throw std::runtime_error("boom"); },
                                  "join update task");
  ASSERT_FALSE(crash);
  EXPECT_EQ(crash.error().message(), "join update task: boom");
}

}  // namespace
}  // namespace tosk_cli
