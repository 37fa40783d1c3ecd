// `tosk flash` over fixture folders standing in for /sys/block and
// /proc/mounts.
#include "tosk_cli/flash.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tosk_config/testing/temp_home.h"

namespace tosk_cli::flash {
namespace {

namespace fs = std::filesystem;

// Builds a fake block-device tree and mounts file inside a temporary home. Roots takes the block
// folder first and the mounts file second, and run() reads only those paths.
struct Fixture {
  tosk_config::testing::TempHome dir;
  Roots roots{dir.root() / "block", dir.root() / "mounts"};

  // Each disk is a folder holding its size in sectors, a removable flag and an optional model
  // under device/. The model is written with trailing spaces, and the listing below shows it
  // trimmed.
  void disk(const std::string& name, const std::string& sectors, const char* removable = "0",
            const char* model = nullptr) {
    const auto d = roots.sys_block / name;
    fs::create_directories(d / "device");
    std::ofstream(d / "size") << sectors << "\n";
    std::ofstream(d / "removable") << removable << "\n";
    if (model) std::ofstream(d / "device/model") << model << "  \n";
  }
  void mounts(const std::string& text) { std::ofstream(roots.mounts) << text; }
  // std::get throws if run returns anything but Lines for the human format, which fails the test.
  std::vector<std::string> lines() const { return std::get<report::Lines>(run(ctx::Format::human, roots)).lines; }
};

TEST(Flash, WholeDiskNames) {
  // Accepted names are sd plus lowercase letters, nvme<n>n<m> and mmcblk<n>. Partitions, loop,
  // device-mapper, optical and zram names are rejected, as are uppercase or truncated forms.
  for (const char* yes : {"sda", "sdab", "nvme0n1", "nvme12n3", "mmcblk0"}) EXPECT_TRUE(is_whole_disk(yes)) << yes;
  for (const char* no : {"sda1", "sd", "sdA", "nvme0n1p2", "nvme0", "nvmen1", "mmcblk", "mmcblk0p1", "loop0", "dm-0",
                         "sr0", "zram0"})
    EXPECT_FALSE(is_whole_disk(no)) << no;
}

TEST(Flash, RootDiskRefused) {
  struct Case {
    const char* root_dev;
    const char* disk;
  };
  for (const auto& c : {Case{"/dev/sda2", "sda"}, Case{"/dev/nvme0n1p2", "nvme0n1"}, Case{"/dev/mmcblk0p1", "mmcblk0"}}) {
    SCOPED_TRACE(c.root_dev);
    // A one-line mounts text is enough, since only the entry for / decides the root disk.
    const auto mounts = parse_mounts(std::string(c.root_dev) + " / ext4 rw 0 0\n");
    const auto root = root_disk(mounts);
    // The partition on / maps to its whole disk: sda2 to sda, nvme0n1p2 to nvme0n1, mmcblk0p1 to
    // mmcblk0.
    ASSERT_EQ(root, "/dev/" + std::string(c.disk));
    const auto r = refuse_reason(*root, mounts, root);
    ASSERT_TRUE(r);
    EXPECT_EQ(refusal_text(*r), *root + " holds the host root filesystem");
    // A disk that neither holds / nor has anything mounted gets no refusal.
    EXPECT_FALSE(refuse_reason("/dev/sdz", mounts, root));
  }
}

TEST(Flash, ListingMountedAndSizes) {
  Fixture f;
  f.disk("sda", "3907029169", "0", "Disk A");  // 2 000 398 934 528 bytes
  // Sizes are 512-byte sectors shown in powers of 1000: 500 sectors is 256000 bytes, printed as
  // 256.0 kB. A removable flag of 1 prints as removable.
  f.disk("sdb", "500", "1");
  f.disk("mmcblk0", "1");
  for (const char* skipped : {"loop0", "dm-0", "sr0", "sda1", "zram0"}) f.disk(skipped, "100");
  // A size that is not a number drops the disk from the listing, so the JSON below holds three
  // devices, not four.
  f.disk("sdc", "many");
  // The sysfs line has no /dev source and changes nothing. sda2 on / refuses sda, and sdb1 mounted
  // anywhere refuses its whole disk sdb.
  f.mounts("sysfs /sys sysfs rw 0 0\n/dev/sda2 / ext4 rw 0 0\n/dev/sdb1 /media/usb vfat rw 0 0\n");
  // Rows are sorted by device name, and each refused disk gets an indented reason line under its
  // row.
  EXPECT_EQ(f.lines(), (std::vector<std::string>{
                           "/dev/mmcblk0          512 B  fixed     -",
                           "/dev/sda             2.0 TB  fixed     Disk A",
                           "                 refusing: /dev/sda holds the host root filesystem",
                           "/dev/sdb           256.0 kB  removable -",
                           "                 refusing: /dev/sdb1 is mounted at /media/usb \xE2\x80\x94 unmount it first",
                       }));
  const auto json = std::get<report::JsonValue>(run(ctx::Format::json, f.roots)).value;
  ASSERT_EQ(json["devices"].size(), 3u);
  // Keys print sorted. An unrefused disk without a model has flashable true and nulls for both
  // model and reason.
  EXPECT_EQ(json["devices"][0].dump(),
            R"({"bytes":512,"device":"/dev/mmcblk0","flashable":true,"model":null,"refused_because":null,)"
            R"("removable":false,"size":"512 B"})");
}

TEST(Flash, OverlayRootRefusesAll) {
  Fixture f;
  f.disk("sda", "500");
  f.disk("sdb", "500");
  // An overlay root names no disk, so every disk is refused rather than guessed at.
  f.mounts("overlay / overlay rw 0 0\n");
  const auto l = f.lines();
  // The six lines are two per disk, then a blank line, then the closing note.
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[1], "                 refusing: cannot determine which disk holds the host root \xE2\x80\x94 refusing "
                  "rather than guessing");
  EXPECT_EQ(l[4], "");
  EXPECT_TRUE(l[5].starts_with("note: the disk holding / could not be resolved"));
}

TEST(Flash, NoDisks) {
  Fixture f;
  // An empty block folder still gives JSON an empty devices array, while the human form prints one
  // line.
  EXPECT_EQ(std::get<report::JsonValue>(run(ctx::Format::json, f.roots)).value.dump(), R"({"devices":[]})");
  EXPECT_EQ(f.lines(), std::vector<std::string>{"no whole disks found under /sys/block"});
}

}  // namespace
}  // namespace tosk_cli::flash
