// Drive letters and device control of the Linux layer: the mount-table parser,
// the answers on fixture machines (partitions, LVM on one and on two disks,
// NVMe, SATA, virtio, loop, tmpfs, optical and removable media, a container),
// and once on this machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/nt_records.h"
#include "zelkperf_collect/core/perf_collector.h"
#include "zelkperf_collect/disk/disk_monitor.h"
#include "message_capture.h"
#include "platform/linux/api/device_control.h"
#include "platform/linux/api/drives.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/win32_api.h"

namespace zelkperf {
namespace {

namespace drives = zelkplat::linux_layer::internal;
using zelkplat::nt::LoadAt;

// Each fixture machine is a directory below this one, named by the string given to Use(), with a
// proc and a sys tree that stand in for the real ones.
const std::string kFixtures = std::string(ZELK_FIXTURE_DIR) + "/disk";

// The number of optional fields before the lone "-" varies: none for /snap/core, one for "/", two
// for /tmp. The parser therefore has to look for the separator instead of counting columns. Lines
// are refused when the separator is missing, when nothing follows it, or when the device number is
// not in major:minor form, as in "8-1".
TEST(MountinfoParse, Lines) {
  const struct {
    const char* line;
    bool ok;
    std::uint32_t major, minor;
    // The mount point is expected as the kernel escapes it: a space stays the four characters
    // \040, so a caller that needs the real path must decode it itself.
    const char* mount_point;
    const char* fs_type;
    const char* source;
  } cases[] = {
      {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n", true, 98, 0, "/mnt2", "ext3",
       "/dev/root"},
      {"26 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw", true, 259, 2, "/", "ext4", "/dev/nvme0n1p2"},
      {"30 26 7:0 / /snap/core ro - squashfs /dev/loop0 ro\n", true, 7, 0, "/snap/core", "squashfs", "/dev/loop0"},
      {"38 26 8:3 /a /srv/x\\040y rw - ext4 /dev/sda3 rw\n", true, 8, 3, "/srv/x\\040y", "ext4", "/dev/sda3"},
      {"27 26 0:25 / /tmp rw shared:5 master:2 - tmpfs tmpfs rw\n", true, 0, 25, "/tmp", "tmpfs", "tmpfs"},
      {"27 26 0:25 / /tmp rw -\n", false, 0, 0, "", "", ""},
      {"27 26 0:25 / /tmp rw shared:5 ext4 /dev/sda1\n", false, 0, 0, "", "", ""},
      {"27 26 8-1 / /x rw - ext4 /dev/sda1 rw\n", false, 0, 0, "", "", ""},
      {"27 26\n", false, 0, 0, "", "", ""},
      {"\n", false, 0, 0, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The parser moves p forward itself. It must reach the end of the line even when it refuses
    // the line, or a loop over the whole table would stick at the first bad entry. The second case
    // has no newline, so the end of the text has to close a line too.
    const char* p = c.line;
    const char* end = c.line + std::strlen(c.line);
    drives::MountLine m;
    ASSERT_EQ(drives::ParseMountinfoLine(p, end, m), c.ok);
    EXPECT_EQ(p, end) << "the whole line is consumed";
    // A refused line promises nothing about the contents of m, so its fields are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(m.major, c.major);
    EXPECT_EQ(m.minor, c.minor);
    EXPECT_EQ(m.mount_point, c.mount_point);
    EXPECT_EQ(m.fs_type, c.fs_type);
    EXPECT_EQ(m.source, c.source);
  }
}

TEST(QueueFiles, NumbersAndModels) {
  // The 7 is a marker: a refused text must leave the caller's value as it was, which the loop
  // below checks after setting it again for each bad input.
  std::uint64_t v = 7;
  EXPECT_TRUE(drives::ParseQueueNumber("1\n", 2, v));
  EXPECT_EQ(v, 1u);
  EXPECT_TRUE(drives::ParseQueueNumber("2147450880\n", 11, v));
  EXPECT_EQ(v, 2147450880u);
  // A number must have at least one digit and nothing but the newline after it, so "1x" is refused
  // as a whole and not read as 1. A sign is refused as well.
  for (const char* bad : {"", "\n", "x\n", "1x\n", "-1\n"}) {
    v = 7;
    EXPECT_FALSE(drives::ParseQueueNumber(bad, std::strlen(bad), v)) << bad;
    EXPECT_EQ(v, 7u);
  }
  // Just the newline is taken off the model text. Padding blanks stay, because the storage
  // descriptor hands the product string out with them; the drive list is where they are trimmed.
  EXPECT_EQ(drives::ProductFromModelFile("ST2000DM008-2FR1\n", 17), "ST2000DM008-2FR1");
  EXPECT_EQ(drives::ProductFromModelFile("Samsung SSD 980   \n", 19), "Samsung SSD 980   ");
  EXPECT_EQ(drives::ProductFromModelFile("\n", 1), "");
  EXPECT_EQ(drives::ProductFromModelFile("", 0), "");
}

// Points the layer's /proc and /sys at a fixture machine for the length of one test. The roots are
// state shared by the whole process, so TearDown puts the defaults back even after a failed
// assertion; otherwise a later test, such as the one on the real machine, would read fixture
// files.
class FixtureDrives : public ::testing::Test {
 protected:
  void TearDown() override { Use(""); }
  void Use(const std::string& machine) {
    if (machine.empty()) {
      zelkplat::linux_layer::SetRootsForTesting(nullptr, nullptr);
    } else {
      // The joined paths below are temporaries that end with their statement, so the pointers
      // passed are good during the call alone.
      const std::string root = kFixtures + "/" + machine;
      zelkplat::linux_layer::SetRootsForTesting((root + "/proc").c_str(), (root + "/sys").c_str());
    }
    // The reset comes after the roots have changed, so that drives are worked out from the new
    // trees and nothing found under the previous ones is carried over.
    drives::ResetDrivesForTesting();
  }
  // Access 0 asks for no read or write right, which is enough for device queries. Failure is
  // INVALID_HANDLE_VALUE and not null, so callers must compare with that.
  static HANDLE Open(const char* name) {
    return CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  static BOOL Property(HANDLE disk, DWORD id, unsigned char* out, DWORD size, DWORD& returned) {
    // This is the 12-byte property query: the property id in the first four bytes, then zeros,
    // which select the standard query type.
    unsigned char query[12] = {};
    std::memcpy(query, &id, 4);
    return DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof(query), out, size, &returned, nullptr);
  }
};

TEST_F(FixtureDrives, LettersAndTheirDisks) {
  Use("drives");
  // Bit 0 stands for A:, so C: to N: are bits 2 to 13, and 0x4000 - 4 gives 0x3FFC.
  const DWORD mask = GetLogicalDrives();
  // C: to N: (twelve file systems on disks); loop, tmpfs, nfs and the bind
  // mount of /home have none.
  EXPECT_EQ(mask, 0x3FFCu);
  // A root may be in lower case and may lack its backslash, but anything after the backslash makes
  // it no root. O: is the first letter past the last one assigned, and A: lies before the first.
  const struct {
    const char* root;
    UINT type;
  } types[] = {{"C:\\", DRIVE_FIXED},       {"D:\\", DRIVE_FIXED}, {"J:\\", DRIVE_CDROM},
               {"K:\\", DRIVE_REMOVABLE},   {"M:\\", DRIVE_FIXED}, {"O:\\", DRIVE_NO_ROOT_DIR},
               {"A:\\", DRIVE_NO_ROOT_DIR}, {"c:", DRIVE_FIXED},   {"C:\\x", DRIVE_NO_ROOT_DIR},
               {"", DRIVE_NO_ROOT_DIR}};
  for (const auto& t : types) EXPECT_EQ(GetDriveTypeA(t.root), t.type) << t.root;
  EXPECT_EQ(GetDriveTypeA(nullptr), static_cast<UINT>(DRIVE_NO_ROOT_DIR));

  std::vector<DriveInfo> list;
  DiskMonitor monitor;
  // Ten of the twelve letters are listed: J: is optical and K: removable, and the list holds fixed
  // drives.
  ASSERT_TRUE(monitor.ListDrives(list));
  const struct {
    const char* root;
    std::int32_t media;
    const char* model;
  } expected[] = {
      {"C:\\", MediaSsd, "Samsung SSD 980 PRO 1TB"},  // "/" on an NVMe partition
      {"D:\\", MediaHdd, "ST2000DM008-2FR1"},         // sda1, first mounted at /etc/hosts
      {"E:\\", MediaSsd, "Samsung SSD 980 PRO 1TB"},  // /boot/efi
      {"F:\\", MediaSsd, "Samsung SSD 980 PRO 1TB"},  // /home
      {"G:\\", MediaHdd, "ST2000DM008-2FR1"},         // LVM on sda2 alone
      {"H:\\", MediaUnknown, ""},                     // LVM over sdb1 and sdc1
      {"I:\\", MediaHdd, ""},                         // virtio, rotating, no model file
      {"L:\\", MediaSsd, "CT1000MX500SSD1"},          // btrfs, found by its source
      {"M:\\", MediaUnknown, ""},                     // queue files that say nothing
      {"N:\\", MediaUnknown, ""},                     // a partition without its start
  };
  // Fatal on purpose: the loop below indexes expected by the list's length, so a longer list would
  // read past the array.
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].root, expected[i].root);
    EXPECT_EQ(list[i].media_type, expected[i].media) << expected[i].root;
    EXPECT_EQ(list[i].model, expected[i].model) << expected[i].root;
  }
}

// Models are cut to 15 characters in this line: "ST2000DM008-2FR1" has 16 and loses its last,
// while "CT1000MX500SSD1" has exactly 15 and stays whole. A drive without a model shows its media
// tag alone.
TEST_F(FixtureDrives, DisksLine) {
  Use("drives");
  // The capture is shared by the tests of this program, so it is emptied before use and again
  // afterwards.
  zelktest::MessageCapture::Get().Clear();
  {
    PerfCollector collector;
    // Init alone reports the disks; the collector is never started here.
    ASSERT_TRUE(collector.Init(nullptr, &zelktest::MessageCapture::Callback, false));
    collector.Uninit();
  }
  // Collecting all matching lines, not just the first, makes a repeated "Disks:" report fail the
  // comparison as well.
  std::vector<std::string> lines;
  for (const auto& b : zelktest::Bodies(zelktest::MessageCapture::Get().Messages())) {
    if (b.rfind("Disks: ", 0) == 0) lines.push_back(b);
  }
  zelktest::MessageCapture::Get().Clear();
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Disks: C:[SSD] Samsung SSD 980 | D:[HDD] ST2000DM008-2FR | E:[SSD] Samsung SSD 980 | "
                       "F:[SSD] Samsung SSD 980 | G:[HDD] ST2000DM008-2FR | H:[???] | I:[HDD] | "
                       "L:[SSD] CT1000MX500SSD1 | M:[???] | N:[???]"});
}

TEST_F(FixtureDrives, VolumeExtents) {
  Use("drives");
  GetLogicalDrives();
  // Offsets and lengths are sectors times 512. C: starts at sector 1050624, which is 513 MiB into
  // its disk, and is 100 GiB long. For G: the extent is that of the logical volume on the disk,
  // not of the volume within its group.
  const struct {
    const char* volume;
    DWORD disk;
    std::uint64_t offset, length;
  } single[] = {
      {"\\\\.\\C:", 0, 1050624ull * 512, 209715200ull * 512},      // nvme0n1p2 on disk 0
      {"\\\\.\\G:", 1, 1953515520ull * 512, 1953513648ull * 512},  // dm-1 on sda2
      {"\\\\.\\I:", 8, 0, 536870912ull * 512},                     // vda, whole
  };
  for (const auto& c : single) {
    SCOPED_TRACE(c.volume);
    const HANDLE v = Open(c.volume);
    ASSERT_NE(v, INVALID_HANDLE_VALUE);
    // Room for exactly one extent: an 8-byte head with the count at 0, then 24 bytes with the disk
    // number at 8, the offset at 16 and the length at 24.
    unsigned char out[32] = {};
    DWORD returned = 0;
    ASSERT_TRUE(
        DeviceIoControl(v, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, out, sizeof(out), &returned, nullptr));
    EXPECT_EQ(returned, 32u);
    EXPECT_EQ(LoadAt<DWORD>(out, 0), 1u);
    EXPECT_EQ(LoadAt<DWORD>(out, 8), c.disk);
    EXPECT_EQ(LoadAt<std::uint64_t>(out, 16), c.offset);
    EXPECT_EQ(LoadAt<std::uint64_t>(out, 24), c.length);
    EXPECT_TRUE(CloseHandle(v));
  }

  // LVM over two disks: one extent does not fit.
  const HANDLE spanned = Open("\\\\.\\H:");
  ASSERT_NE(spanned, INVALID_HANDLE_VALUE);
  unsigned char small[32] = {};
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(spanned, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, small, sizeof(small),
                               &returned, nullptr));
  // The failed call still fills in the number of extents. A caller reads 2 there and retries with
  // 8 + 2 * 24 = 56 bytes, as the next request does.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(LoadAt<DWORD>(small, 0), 2u);
  unsigned char both[8 + 2 * 24] = {};
  ASSERT_TRUE(DeviceIoControl(spanned, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, both, sizeof(both), &returned,
                              nullptr));
  EXPECT_EQ(returned, sizeof(both));
  EXPECT_EQ(LoadAt<DWORD>(both, 8), 2u);       // sdb
  EXPECT_EQ(LoadAt<DWORD>(both, 8 + 24), 3u);  // sdc
  EXPECT_EQ(LoadAt<std::uint64_t>(both, 16), 2048ull * 512);
  // 16 bytes cannot hold even one extent, which is a different error from having room for some of
  // them.
  EXPECT_FALSE(
      DeviceIoControl(spanned, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, small, 16, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // A storage query on a volume handle is not one of its requests.
  unsigned char descriptor[64];
  EXPECT_FALSE(Property(spanned, 0, descriptor, sizeof(descriptor), returned));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  EXPECT_TRUE(CloseHandle(spanned));

  // A partition whose start cannot be read has no extent to give.
  const HANDLE no_start = Open("\\\\.\\N:");
  // Opening succeeds because the letter exists; it is the extent request that fails.
  ASSERT_NE(no_start, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeviceIoControl(no_start, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, both, sizeof(both),
                               &returned, nullptr));
  EXPECT_TRUE(CloseHandle(no_start));
  // This handle was closed above, so the request must be refused for the handle itself, although
  // the buffer is large enough.
  EXPECT_FALSE(DeviceIoControl(spanned, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, both, sizeof(both), &returned,
                               nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // Names must match in full: the colon is required and a trailing backslash is not allowed. A
  // disk number has no leading zero and nothing after it, and 9 is one past the last disk, 8.
  // Linux device names are not accepted.
  for (const char* name :
       {"\\\\.\\O:", "\\\\.\\C", "\\\\.\\C:\\", "C:", "\\\\.\\PhysicalDrive9", "\\\\.\\PhysicalDrive01",
        "\\\\.\\PhysicalDrive", "\\\\.\\PhysicalDrive1x", "\\\\.\\loop0"}) {
    EXPECT_EQ(Open(name), INVALID_HANDLE_VALUE) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << name;
  }
}

TEST_F(FixtureDrives, StorageProperties) {
  Use("drives");
  // Disks in sorted order: nvme0n1 sda sdb sdc sdd sde sdf sr0 vda.
  const struct {
    const char* disk;
    DWORD bus;
    const char* product;  // null: no product offset
    int seek;             // -1: not supported
    int trim;
    BYTE removable;
  } cases[] = {
      {"\\\\.\\PhysicalDrive0", BusTypeNvme, "Samsung SSD 980 PRO 1TB                 ", 0, 1, 0},
      {"\\\\.\\PhysicalDrive1", BusTypeScsi, "ST2000DM008-2FR1", 1, 0, 0},
      {"\\\\.\\physicaldrive4", BusTypeScsi, "Ultra Fit       ", 1, 0, 1},
      {"\\\\.\\PhysicalDrive6", BusTypeScsi, nullptr, -1, -1, 0},   // empty model, bad queue files
      {"\\\\.\\PhysicalDrive8", BusTypeUnknown, nullptr, 1, 1, 0},  // virtio
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disk);
    const HANDLE d = Open(c.disk);
    ASSERT_NE(d, INVALID_HANDLE_VALUE);
    std::vector<unsigned char> out(4096);
    DWORD returned = 0;
    // The fixed part of the descriptor is 40 bytes, with the removable flag at 10, the product
    // offset at 16 and the bus type at 28. The product follows with its terminator, so the 16
    // characters of "ST2000DM008-2FR1" give 40 + 16 + 1 = 57 bytes.
    ASSERT_TRUE(Property(d, StorageDeviceProperty, out.data(), 4096, returned));
    EXPECT_EQ(LoadAt<DWORD>(out.data(), 0), 40u);
    EXPECT_EQ(LoadAt<DWORD>(out.data(), 4), returned);
    EXPECT_EQ(LoadAt<DWORD>(out.data(), 28), c.bus);
    EXPECT_EQ(out[10], c.removable);
    const DWORD product = LoadAt<DWORD>(out.data(), 16);
    if (c.product == nullptr) {
      EXPECT_EQ(product, 0u);
      EXPECT_EQ(returned, 40u);
    } else {
      // Fatal because the offset is used as a pointer into the buffer on the next line.
      ASSERT_EQ(product, 40u);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + product)), c.product);
      EXPECT_EQ(returned, 40u + std::strlen(c.product) + 1);
    }
    // A header-sized buffer gets the header, which tells the full size.
    unsigned char header[8] = {};
    ASSERT_TRUE(Property(d, StorageDeviceProperty, header, sizeof(header), returned));
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(LoadAt<DWORD>(header, 4), LoadAt<DWORD>(out.data(), 4));

    const struct {
      DWORD id;
      int flag;
    } flags[] = {{StorageDeviceSeekPenaltyProperty, c.seek}, {StorageDeviceTrimProperty, c.trim}};
    for (const auto& f : flags) {
      unsigned char record[12] = {};
      // The 99 is a stale value that proves the call itself stored the 12.
      returned = 99;
      const BOOL ok = Property(d, f.id, record, sizeof(record), returned);
      // A queue file that gives no usable number must become an error, not a flag of 0, which
      // would pass for a real answer.
      if (f.flag < 0) {
        EXPECT_FALSE(ok) << f.id;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
        continue;
      }
      ASSERT_TRUE(ok) << f.id;
      EXPECT_EQ(returned, 12u);
      EXPECT_EQ(LoadAt<DWORD>(record, 0), 12u);
      EXPECT_EQ(LoadAt<DWORD>(record, 4), 12u);
      EXPECT_EQ(record[8], f.flag) << f.id;
    }
    unsigned char record[12];
    EXPECT_FALSE(Property(d, 3, record, sizeof(record), returned)) << "a property no disk here answers";
    // The counterpart of the storage query on a volume handle: each kind of handle refuses the
    // other's request with the same error.
    EXPECT_FALSE(DeviceIoControl(d, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, record, sizeof(record), &returned,
                                 nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_FALSE(
        DeviceIoControl(d, IOCTL_STORAGE_QUERY_PROPERTY, nullptr, 0, record, sizeof(record), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(CloseHandle(d));
  }
}

// An overlay root is on no block device and gets no letter. C: is thus the first letter given out,
// not another name for "/".
TEST_F(FixtureDrives, ContainerWithAnOverlayRoot) {
  Use("container");
  EXPECT_EQ(GetLogicalDrives(), 1u << 2) << "one letter for the disk behind the bind-mounted files";
  std::vector<DriveInfo> list;
  DiskMonitor monitor;
  ASSERT_TRUE(monitor.ListDrives(list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].root, "C:\\");
  EXPECT_EQ(list[0].media_type, MediaHdd);
  EXPECT_EQ(list[0].model, "");
}

TEST_F(FixtureDrives, MissingTreesGiveNoDrive) {
  Use("no_such_machine");
  EXPECT_EQ(GetLogicalDrives(), 0u);
  // The list starts with one entry so that a failed call which cleared it would be noticed.
  std::vector<DriveInfo> list(1);
  DiskMonitor monitor;
  EXPECT_FALSE(monitor.ListDrives(list));
  EXPECT_EQ(list.size(), 1u) << "no letter at all leaves the list alone";
  EXPECT_EQ(Open("\\\\.\\PhysicalDrive0"), INVALID_HANDLE_VALUE);
}

// This machine: "/" on a disk is C:, with the media type its queue gives.
// The disk is found here through /sys/dev/block, not the mount table.
TEST(DrivesMachine, RootIsDriveC) {
  // Drops whatever an earlier fixture test left behind, so that the letters come from this
  // machine's own files.
  drives::ResetDrivesForTesting();
  struct stat st {};
  ASSERT_EQ(::stat("/", &st), 0);
  const std::string dev = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  char resolved[4096];
  // Major number 0 marks a file system without a block device of its own, such as overlay or
  // btrfs, so there is no disk to compare with.
  if (major(st.st_dev) == 0 || ::realpath(dev.c_str(), resolved) == nullptr) {
    GTEST_SKIP() << "/ is not on a block device here";
  }
  std::string disk = resolved;
  // A partition's directory lies inside its disk's, as in .../nvme0n1/nvme0n1p2. Dropping the last
  // component gives the disk, where the queue and model files are.
  if (std::ifstream(disk + "/partition").good()) disk = disk.substr(0, disk.rfind('/'));
  const std::string name = disk.substr(disk.rfind('/') + 1);
  std::error_code ec;
  const bool stacked = std::filesystem::exists(disk + "/slaves") && !std::filesystem::is_empty(disk + "/slaves", ec);
  if (stacked || name.rfind("dm-", 0) == 0 || name.rfind("md", 0) == 0 || name.rfind("loop", 0) == 0) {
    GTEST_SKIP() << "/ is on a stacked or loop device (" << name << ")";
  }
  // Stays -1 when the file cannot be opened, and the media type is then left unchecked unless the
  // disk is NVMe.
  int rotational = -1;
  std::ifstream(disk + "/queue/rotational") >> rotational;
  std::string model;
  std::getline(std::ifstream(disk + "/device/model"), model);
  std::vector<DriveInfo> list;
  DiskMonitor monitor;
  ASSERT_TRUE(monitor.ListDrives(list));
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].root, "C:\\");
  // NVMe counts as solid state by its name, whatever the rotational file says.
  if (name.rfind("nvme", 0) == 0) {
    EXPECT_EQ(list[0].media_type, MediaSsd);
  } else if (rotational == 0 || rotational == 1) {
    EXPECT_EQ(list[0].media_type, rotational == 1 ? MediaHdd : MediaSsd) << name;
  }
  while (!model.empty() && (model.back() == ' ' || model.back() == '\n')) model.pop_back();
  // The list gives models without trailing blanks, so the text read from sysfs was stripped in the
  // same way before this comparison.
  EXPECT_EQ(list[0].model, model) << name;
  std::printf("root disk %s: rotational %d, model \"%s\"; %zu fixed drive(s)\n", name.c_str(), rotational,
              model.c_str(), list.size());
}

}  // namespace
}  // namespace zelkperf
