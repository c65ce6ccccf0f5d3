// The drive listing over fake drive and device calls: which queries are made,
// how their answers decide the media type and model, and the "Disks: " line.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/nt_records.h"
#include "zelkperf_collect/core/perf_collector.h"
#include "zelkperf_collect/disk/disk_monitor.h"
#include "zelkperf_collect/disk/drive_calls.h"
#include "message_capture.h"

namespace zelkperf {
namespace {

using zelkplat::nt::LoadAt;
using zelkplat::nt::StoreAt;

// The last error each failing device call of the fake leaves.
constexpr DWORD kExtentsError = ERROR_INSUFFICIENT_BUFFER;
// The error codes differ from one another, so a recorded status tells which query it came from.
constexpr DWORD kDescriptorError = ERROR_ACCESS_DENIED;
constexpr DWORD kFlagError = ERROR_NOT_SUPPORTED;

// One answer to a seek-penalty or trim query.
struct FlagAnswer {
  // A default answer fails its query. Tests fill the fields by position, so {true, 12, 12, 1} is a
  // full-length answer with its flag set.
  bool ok = false;
  DWORD version = 12;
  DWORD size = 12;
  BYTE flag = 0;
};

// By default a disk opens, answers the descriptor query with bus 0 and no product, and refuses
// both flag queries. Tests also build disks by position, as in FakeDisk{true, true, 17, 0, "", -1,
// none, none}, so moving or inserting a field changes the meaning of those rows.
struct FakeDisk {
  bool opens = true;
  bool descriptor_ok = true;
  DWORD bus = 0;             // BusType
  DWORD product_offset = 0;  // ProductIdOffset
  std::string product;       // bytes written at product_offset
  long returned = -1;        // bytes the descriptor query reports; -1: up to the product's end
  FlagAnswer seek;
  FlagAnswer trim;
};

// Filled by position too: {true, false, 2, 1} opens but fails its extents query. The default is a
// volume with one extent on disk 0.
struct FakeVolume {
  bool opens = true;
  bool extents_ok = true;
  DWORD extents = 1;
  DWORD disk = 0;
};

// A machine of drive letters, volumes and disks; records every call.
struct FakeMachine {
  // Bit 0 stands for A:, so C: is 1 << 2.
  DWORD mask = 0;
  std::map<char, UINT> types;  // letter -> drive type
  std::map<char, FakeVolume> volumes;
  std::map<unsigned, FakeDisk> disks;

  std::vector<std::string> calls;
  std::map<std::uintptr_t, std::string> open;  // handle -> device path
  // Grows by 4 with each successful open and is not wound back on close, so a handle that was
  // closed cannot match a later one on the same machine, and using it again is recorded as a
  // fault.
  std::uintptr_t next_handle = 0x100;
  std::vector<std::string> faults;  // broken conventions seen by the fake
};
// The fakes are plain functions with no context argument, so they reach the test's machine through
// this pointer. It is set from SetUp to TearDown and null outside that span, where a fake would
// dereference null.
FakeMachine* g_machine = nullptr;

DWORD WINAPI FakeLogicalDrives() {
  g_machine->calls.push_back("drives");
  return g_machine->mask;
}

UINT WINAPI FakeDriveType(LPCSTR root) {
  g_machine->calls.push_back(std::string("type ") + root);
  auto it = g_machine->types.find(root[0]);
  return it == g_machine->types.end() ? DRIVE_NO_ROOT_DIR : it->second;
}

// Opens two kinds of name, a volume such as \\.\C: and a disk such as \\.\PhysicalDrive3, and only
// if the machine has an entry whose opens flag is set. The attempt is recorded before the outcome
// is known, so failed opens appear in calls as well.
HANDLE WINAPI FakeCreateFile(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                             DWORD flags, HANDLE template_file) {
  const std::string path = name;
  g_machine->calls.push_back("open " + path);
  // Access 0 is enough on Windows to query a device's properties and asks for no right to read or
  // write it. Other arguments are recorded as a fault, but the open still goes on.
  if (access != 0 || share != (FILE_SHARE_READ | FILE_SHARE_WRITE) || security != nullptr ||
      disposition != OPEN_EXISTING || flags != 0 || template_file != nullptr) {
    g_machine->faults.push_back("open arguments of " + path);
  }
  bool opens = false;
  const std::string disk_prefix = "\\\\.\\PhysicalDrive";
  // The prefix takes 4 characters, which puts the letter at index 4 and the colon at 5. A root
  // with its trailing backslash kept, such as \\.\C:\, has 7 characters and does not open.
  if (path.size() == 6 && path.compare(0, 4, "\\\\.\\") == 0 && path[5] == ':') {
    auto it = g_machine->volumes.find(path[4]);
    opens = it != g_machine->volumes.end() && it->second.opens;
  } else if (path.compare(0, disk_prefix.size(), disk_prefix) == 0) {
    auto it = g_machine->disks.find(static_cast<unsigned>(std::stoul(path.substr(disk_prefix.size()))));
    opens = it != g_machine->disks.end() && it->second.opens;
  }
  if (!opens) return INVALID_HANDLE_VALUE;
  const std::uintptr_t handle = g_machine->next_handle;
  g_machine->next_handle += 4;
  g_machine->open[handle] = path;
  return reinterpret_cast<HANDLE>(handle);
}

bool AllZero(const void* p, DWORD n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (DWORD i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// Writes the layout that the seek-penalty and trim descriptors share: version at 0, size at 4,
// flag byte at 8. The returned count is 12 even when the stored version or size is 8, so the
// short-answer cases turn on the descriptor's own fields and not on the byte count.
BOOL AnswerFlag(const FlagAnswer& a, LPVOID out, DWORD out_size, LPDWORD returned) {
  if (!a.ok || out_size < 12) {
    SetLastError(kFlagError);
    return FALSE;
  }
  StoreAt<DWORD>(out, 0, a.version);
  StoreAt<DWORD>(out, 4, a.size);
  static_cast<unsigned char*>(out)[8] = a.flag;
  *returned = 12;
  return TRUE;
}

// Looks the handle up first, then notes broken conventions, then answers by control code and
// property. Most faults are noted without failing the call, so one run can gather several; a
// closed handle or an unexpected control returns FALSE at once.
BOOL WINAPI FakeIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                          LPDWORD returned, LPOVERLAPPED overlapped) {
  auto it = g_machine->open.find(reinterpret_cast<std::uintptr_t>(device));
  if (it == g_machine->open.end()) {
    g_machine->faults.push_back("control on a closed handle");
    return FALSE;
  }
  const std::string path = it->second;
  // The fake writes just the fields it models. Whatever else the caller reads from the buffer is
  // what it put there itself, so a buffer that was not cleared could pass off stale bytes as an
  // answer.
  if (!AllZero(out, out_size)) g_machine->faults.push_back("output not zeroed for " + path);
  if (overlapped != nullptr || returned == nullptr) g_machine->faults.push_back("control arguments");
  if (code == IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS) {
    g_machine->calls.push_back("extents " + path);
    // 32 bytes hold a VOLUME_DISK_EXTENTS with room for one extent: a count padded to 8 bytes,
    // then 24 bytes of extent. A volume spread over two disks does not fit, which is how a spanned
    // volume comes to fail.
    if (in != nullptr || in_size != 0 || out_size != 32) g_machine->faults.push_back("extents arguments");
    const FakeVolume& v = g_machine->volumes[path[4]];
    if (!v.extents_ok) {
      SetLastError(kExtentsError);
      return FALSE;
    }
    StoreAt<DWORD>(out, 0, v.extents);
    // The first extent starts at offset 8 because its 64-bit members need that alignment, and the
    // disk number is its first field.
    StoreAt<DWORD>(out, 8, v.disk);
    *returned = 32;
    return TRUE;
  }
  if (code != IOCTL_STORAGE_QUERY_PROPERTY || in == nullptr || in_size != 12) {
    g_machine->faults.push_back("unexpected control");
    return FALSE;
  }
  const DWORD property = LoadAt<DWORD>(in, 0);
  // The query holds the property at 0 and the query type at 4, where 0 is the standard query.
  if (LoadAt<DWORD>(in, 4) != 0) g_machine->faults.push_back("not a standard query");
  g_machine->calls.push_back("property " + std::to_string(property) + " " + path);
  // The device prefix is 17 characters long, so \\.\PhysicalDrive3 leaves "3".
  const FakeDisk& d = g_machine->disks[static_cast<unsigned>(std::stoul(path.substr(17)))];
  if (property == 0) {
    if (!d.descriptor_ok || out_size != 4096) {
      SetLastError(kDescriptorError);
      return FALSE;
    }
    // Offsets 16 and 28 are ProductIdOffset and BusType in STORAGE_DEVICE_DESCRIPTOR, whose
    // declared size is 40 bytes; that is why the count starts from 40 when no product is copied.
    StoreAt<DWORD>(out, 16, d.product_offset);
    StoreAt<DWORD>(out, 28, d.bus);
    DWORD end = 40;
    // A product is copied only if it fits whole: 6 bytes at 4090 end exactly at 4096 and are
    // written. With a product of 19 bytes at 64 the reported end is 83, unless the disk sets its
    // own count.
    if (!d.product.empty() && d.product_offset + d.product.size() <= out_size) {
      std::memcpy(static_cast<char*>(out) + d.product_offset, d.product.data(), d.product.size());
      end = d.product_offset + static_cast<DWORD>(d.product.size());
    }
    *returned = d.returned >= 0 ? static_cast<DWORD>(d.returned) : end;
    return TRUE;
  }
  if (property == 7) return AnswerFlag(d.seek, out, out_size, returned);
  if (property == 8) return AnswerFlag(d.trim, out, out_size, returned);
  return FALSE;
}

BOOL WINAPI FakeClose(HANDLE handle) {
  auto it = g_machine->open.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == g_machine->open.end()) {
    g_machine->faults.push_back("close of an unknown handle");
    return FALSE;
  }
  g_machine->calls.push_back("close " + it->second);
  // Erased after its path has been recorded, since the erase invalidates the iterator.
  g_machine->open.erase(it);
  SetLastError(ERROR_SUCCESS);  // the failed call's error must be taken before
  return TRUE;
}

class DriveListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_machine = &machine;
    // The slots are shared by the whole process, so TearDown has to put the platform's calls back
    // or later tests would run against a null machine.
    DriveSlots() = DriveCallSlots{&FakeLogicalDrives, &FakeDriveType, &FakeCreateFile, &FakeIoControl, &FakeClose};
  }
  void TearDown() override {
    DriveSlots() = PlatformDriveSlots();
    g_machine = nullptr;
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list; the same holds for begin() below.
    EXPECT_TRUE(machine.faults.empty()) << machine.faults.front();
    EXPECT_TRUE(machine.open.empty()) << "a handle was left open: " << machine.open.begin()->second;
  }
  // Disk n as the only disk of fixed drive `letter`.
  FakeDisk& FixedDrive(char letter, unsigned n) {
    machine.mask |= 1u << (letter - 'A');
    machine.types[letter] = DRIVE_FIXED;
    machine.volumes[letter].disk = n;
    // References into a std::map stay valid while other entries are added, so a test may keep this
    // one across further FixedDrive calls. Assigning a new FakeMachine ends its life.
    return machine.disks[n];
  }
  // Reduces the calls to the property numbers asked for, in order. It takes the one character
  // after "property ", which is enough for the one-digit numbers 0, 7 and 8.
  std::vector<std::string> Queries() {
    std::vector<std::string> q;
    for (const auto& c : machine.calls) {
      if (c.compare(0, 9, "property ") == 0) q.push_back(c.substr(9, 1));
    }
    return q;
  }

  FakeMachine machine;
};

// The query list shows how far the decision went: the descriptor first, then the seek penalty,
// then trim, stopping at the first usable answer. Trim switched off leaves the type unknown; it
// does not make the disk an HDD.
TEST_F(DriveListTest, MediaTypeDecisions) {
  const FlagAnswer none;
  const FlagAnswer yes{true, 12, 12, 1};
  const FlagAnswer no{true, 12, 12, 0};
  // A version or size of 8 ends just before the flag byte at offset 8, so that flag must not be
  // believed. The flag values make a mistake visible: short_version would give an HDD where an SSD
  // is expected, and short_size an SSD where unknown is expected.
  const FlagAnswer short_version{true, 8, 12, 1};
  const FlagAnswer short_size{true, 12, 8, 0};
  const struct {
    const char* name;
    bool descriptor_ok;
    DWORD bus;
    FlagAnswer seek, trim;
    std::int32_t expected;
    std::vector<std::string> queries;
  } cases[] = {
      {"NVMe decides alone", true, 17, yes, none, MediaSsd, {"0"}},
      {"seek penalty", true, 11, yes, yes, MediaHdd, {"0", "7"}},
      {"no seek penalty", true, 11, no, none, MediaSsd, {"0", "7"}},
      {"descriptor fails, seek penalty answers", false, 17, yes, none, MediaHdd, {"0", "7"}},
      {"seek version 8 falls through to trim", true, 3, short_version, yes, MediaSsd, {"0", "7", "8"}},
      {"short seek size falls through, trim off", true, 3, short_size, no, MediaUnknown, {"0", "7", "8"}},
      {"trim descriptor too short", true, 3, none, FlagAnswer{true, 12, 8, 1}, MediaUnknown, {"0", "7", "8"}},
      {"only trim", true, 3, none, yes, MediaSsd, {"0", "7", "8"}},
      {"no answer at all", false, 0, none, none, MediaUnknown, {"0", "7", "8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine drops the calls of the case before; its address stays the same, so g_machine
    // remains valid.
    machine = FakeMachine{};
    FakeDisk& d = machine.disks[3];
    d.descriptor_ok = c.descriptor_ok;
    d.bus = c.bus;
    d.seek = c.seek;
    d.trim = c.trim;
    EXPECT_EQ(GetDiskMediaType(3), c.expected);
    EXPECT_EQ(Queries(), c.queries);
    // Stops here on an empty list, because front() and back() on one are undefined.
    ASSERT_FALSE(machine.calls.empty());
    EXPECT_EQ(machine.calls.front(), "open \\\\.\\PhysicalDrive3");
    EXPECT_EQ(machine.calls.back(), "close \\\\.\\PhysicalDrive3");
  }
  machine = FakeMachine{};
  EXPECT_EQ(GetDiskMediaType(0), MediaUnknown) << "a disk that does not open";
  // A failed open leaves nothing to query and nothing to close.
  EXPECT_EQ(machine.calls, std::vector<std::string>{"open \\\\.\\PhysicalDrive0"});
}

TEST_F(DriveListTest, ModelText) {
  // The model runs from the product offset to the first zero byte, the returned count or the
  // buffer's end, whichever comes first; then trailing white space is cut. With offset 100 and 108
  // bytes returned, 8 characters are left: "KINGSTON". Offset 0 means no product. The strings with
  // an embedded zero need an explicit length, since construction from a bare literal stops at the
  // zero.
  const struct {
    const char* name;
    DWORD offset;
    std::string product;
    long returned;
    std::string expected;
  } cases[] = {
      {"trailing blanks and a line feed", 64, std::string("Samsung SSD 970  \n\0", 19), -1, "Samsung SSD 970"},
      {"a leading blank stays", 64, std::string(" WDC WD10EZEX\t\r\n\0", 17), -1, " WDC WD10EZEX"},
      {"no zero byte: cut at the returned count", 100, "KINGSTON SA400", 100 + 8, "KINGSTON"},
      {"offset at the returned count", 100, std::string("Model\0", 6), 100, ""},
      {"offset past the returned bytes", 200, std::string("Model\0", 6), 120, ""},
      {"offset zero", 0, "", -1, ""},
      {"offset past the buffer", 4096, "", 4096, ""},
      {"returned count beyond the buffer", 4090, "ABCDEF", 100000, "ABCDEF"},
      {"only blanks", 64, std::string("   \n\0", 5), -1, ""},
      {"empty run", 64, std::string("\0", 1), -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine = FakeMachine{};
    FakeDisk& d = machine.disks[1];
    d.product_offset = c.offset;
    d.product = c.product;
    d.returned = c.returned;
    EXPECT_EQ(GetDiskModel(1), c.expected);
    EXPECT_EQ(Queries(), std::vector<std::string>{"0"});
  }
  machine = FakeMachine{};
  // The fake fails before it copies the product, so the text must not reach the result.
  machine.disks[1].descriptor_ok = false;
  machine.disks[1].product_offset = 64;
  machine.disks[1].product = "Never read";
  EXPECT_EQ(GetDiskModel(1), "") << "a failed query gives no model";
  machine.disks[1].opens = false;
  EXPECT_EQ(GetDiskModel(1), "");
}

TEST_F(DriveListTest, VolumeDiskNumber) {
  // Disk 0 is a valid answer, so failure is -1 and callers cannot test for zero. In the row
  // without an extent the disk field holds 5, which must be ignored because the count is 0.
  const struct {
    const char* name;
    FakeVolume volume;
    int expected;
  } cases[] = {
      {"one extent", {true, true, 1, 2}, 2},
      {"disk 0", {true, true, 1, 0}, 0},
      {"spanned: the answer does not fit", {true, false, 2, 1}, -1},
      {"no extent", {true, true, 0, 5}, -1},
      {"does not open", {false, true, 1, 1}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine = FakeMachine{};
    machine.volumes['E'] = c.volume;
    EXPECT_EQ(GetVolumeDiskNumber("E:\\"), c.expected);
    // The root's trailing backslash has to go: with it the name would mean the root directory and
    // not the volume device.
    EXPECT_EQ(machine.calls.front(), "open \\\\.\\E:");
  }
}

TEST_F(DriveListTest, NoDriveLettersLeavesTheListAlone) {
  std::vector<DriveInfo> drives(1);
  // A marker entry: an empty mask returns before the list is cleared, unlike the case where
  // letters exist but none is fixed.
  drives[0].root = "Q:\\";
  DiskMonitor monitor;
  EXPECT_FALSE(monitor.ListDrives(drives));
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].root, "Q:\\");
  EXPECT_EQ(machine.calls, std::vector<std::string>{"drives"});
}

TEST_F(DriveListTest, OnlyDrivesThatAreNotFixed) {
  // The bits are set out of order, yet the letters are asked in ascending order: D, R, Z. No
  // volume is opened for them.
  machine.mask = (1u << ('D' - 'A')) | (1u << ('Z' - 'A')) | (1u << ('R' - 'A'));
  machine.types['D'] = DRIVE_CDROM;
  machine.types['Z'] = DRIVE_REMOTE;
  machine.types['R'] = DRIVE_RAMDISK;
  // Two stale entries show that the list is emptied even though the result is false.
  std::vector<DriveInfo> drives(2);
  DiskMonitor monitor;
  EXPECT_FALSE(monitor.ListDrives(drives));
  EXPECT_TRUE(drives.empty());
  EXPECT_EQ(machine.calls, (std::vector<std::string>{"drives", "type D:\\", "type R:\\", "type Z:\\"}));
}

TEST_F(DriveListTest, TwoLettersOnOneDiskAndDrivesThatAnswerNothing) {
  FakeDisk& disk = FixedDrive('C', 0);
  disk.bus = 17;
  disk.product_offset = 80;
  disk.product = std::string("Samsung SSD 980 PRO 1TB   \0", 27);
  // Names the same disk 0 again, which returns the existing entry with its bus and product intact.
  FixedDrive('D', 0);
  FixedDrive('F', 4).opens = false;  // its disk does not open
  machine.mask |= 1u << ('E' - 'A');
  machine.types['E'] = DRIVE_FIXED;
  machine.volumes['E'].extents_ok = false;  // spanned
  machine.disks[9].bus = 17;                // the disk E: would have named
  machine.mask |= 1u << ('G' - 'A');
  machine.types['G'] = DRIVE_REMOVABLE;
  machine.mask |= 1u << ('H' - 'A');
  machine.types['H'] = DRIVE_FIXED;  // no volume: does not open

  std::vector<DriveInfo> drives;
  DiskMonitor monitor;
  ASSERT_TRUE(monitor.ListDrives(drives));
  const struct {
    const char* root;
    std::int32_t media;
    const char* model;
  } expected[] = {
      {"C:\\", MediaSsd, "Samsung SSD 980 PRO 1TB"},
      {"D:\\", MediaSsd, "Samsung SSD 980 PRO 1TB"},
      {"E:\\", MediaUnknown, ""},
      {"F:\\", MediaUnknown, ""},
      {"H:\\", MediaUnknown, ""},
  };
  ASSERT_EQ(drives.size(), std::size(expected));
  for (std::size_t i = 0; i < drives.size(); ++i) {
    EXPECT_EQ(drives[i].root, expected[i].root);
    EXPECT_EQ(drives[i].media_type, expected[i].media) << expected[i].root;
    EXPECT_EQ(drives[i].model, expected[i].model) << expected[i].root;
  }
  // One volume open and two disk opens per drive, media type first.
  const std::vector<std::string> c_calls(machine.calls.begin() + 1, machine.calls.begin() + 12);
  // The slice skips the leading "drives" call and takes 11 entries: ten for C: and the first one
  // for D:, which shows that a drive is finished before the next begins. Both disk opens ask
  // property 0, once for the media type, where bus 17 settles it, and once for the model.
  EXPECT_EQ(c_calls,
            (std::vector<std::string>{
                "type C:\\", "open \\\\.\\C:", "extents \\\\.\\C:", "close \\\\.\\C:", "open \\\\.\\PhysicalDrive0",
                "property 0 \\\\.\\PhysicalDrive0", "close \\\\.\\PhysicalDrive0", "open \\\\.\\PhysicalDrive0",
                "property 0 \\\\.\\PhysicalDrive0", "close \\\\.\\PhysicalDrive0", "type D:\\"}));
}

// A device call of the listing that fails is noted in the monitor's failure
// record with its own last error, the last one standing; the drive is still
// listed. A disk that does not open makes no device call.
TEST_F(DriveListTest, FailedDeviceCallsAreNotedInTheFailureRecord) {
  const FlagAnswer none;
  const FlagAnswer yes{true, 12, 12, 1};
  // A later success does not clear the record. With no flag answered, seek penalty fails, then
  // trim fails and stands, although the model's descriptor query succeeds afterwards. With no
  // descriptor, the seek penalty answers, but the model's own descriptor query fails last.
  const struct {
    const char* name;
    FakeVolume volume;
    FakeDisk disk;
    const char* call;  // null: no failure noted
    DWORD status;
  } cases[] = {
      {"every call answers", {}, FakeDisk{true, true, 17, 0, "", -1, none, none}, nullptr, 0},
      {"spanned volume",
       {true, false, 2, 0},
       FakeDisk{},
       "DeviceIoControl(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS)",
       kExtentsError},
      {"no seek penalty answer, trim answers",
       {},
       FakeDisk{true, true, 11, 0, "", -1, none, yes},
       "DeviceIoControl(StorageDeviceSeekPenaltyProperty)",
       kFlagError},
      {"neither flag answers",
       {},
       FakeDisk{true, true, 11, 0, "", -1, none, none},
       "DeviceIoControl(StorageDeviceTrimProperty)",
       kFlagError},
      {"no descriptor, seek penalty answers",
       {},
       FakeDisk{true, false, 0, 0, "", -1, yes, none},
       "DeviceIoControl(StorageDeviceProperty)",
       kDescriptorError},
      {"disk does not open", {}, FakeDisk{false, true, 17, 0, "", -1, none, none}, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine = FakeMachine{};
    FixedDrive('C', 0) = c.disk;
    // Set after FixedDrive, which also writes the volume's disk number; this replaces the volume
    // as a whole.
    machine.volumes['C'] = c.volume;
    std::vector<DriveInfo> drives;
    DiskMonitor monitor;
    ASSERT_TRUE(monitor.ListDrives(drives));
    ASSERT_EQ(drives.size(), 1u);
    const zelkbase::native::CallFailure failure = monitor.LastFailure();
    if (c.call == nullptr) {
      EXPECT_EQ(failure.call, nullptr);
      continue;
    }
    ASSERT_NE(failure.call, nullptr);
    EXPECT_STREQ(failure.call, c.call);
    // FakeClose resets the last error to success, so a status read after the handle was closed
    // would be 0 here.
    EXPECT_EQ(failure.status, c.status);
    EXPECT_NE(failure.when, 0u);
  }
}

// The same fixture for the tests that read this machine.
class DriveListMachine : public DriveListTest {};

// The start-up message over fake drives.
TEST_F(DriveListMachine, DisksLine) {
  // "WD_BLACK SN850X" is exactly 15 characters, so the rest of that model is dropped. The percent
  // sign must come through unchanged, which it would not if the text were used as a format string.
  const struct {
    const char* name;
    std::vector<FakeDisk> disks;  // one fixed drive each, from C: on
    const char* expected;
  } cases[] = {
      {"no drive", {}, "Disks: "},
      {"empty model: letter and tag only",
       {FakeDisk{true, true, 0, 0, "", -1, {true, 12, 12, 1}, {}}},
       "Disks: C:[HDD]"},
      {"model cut at 15 characters, unknown media, a percent sign",
       {FakeDisk{true, true, 17, 64, std::string("WD_BLACK SN850X 2000GB\0", 23), -1, {}, {}},
        FakeDisk{true, false, 0, 0, "", -1, {}, {}},
        FakeDisk{true, true, 0, 64, std::string("100% Disk\0", 10), -1, {true, 12, 12, 0}, {}}},
       "Disks: C:[SSD] WD_BLACK SN850X | D:[???] | E:[SSD] 100% Disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine = FakeMachine{};
    for (std::size_t i = 0; i < c.disks.size(); ++i) {
      FixedDrive(static_cast<char>('C' + i), static_cast<unsigned>(i)) = c.disks[i];
    }
    zelktest::MessageCapture::Get().Clear();
    {
      // The inner scope ends the collector before its messages are read.
      PerfCollector collector;
      ASSERT_TRUE(collector.Init(nullptr, &zelktest::MessageCapture::Callback, false));
      collector.Uninit();
    }
    const auto bodies = zelktest::Bodies(zelktest::MessageCapture::Get().Messages());
    std::vector<std::string> disks_lines;
    for (const auto& b : bodies) {
      if (b.compare(0, 7, "Disks: ") == 0) disks_lines.push_back(b);
    }
    // Comparing the whole list also checks that the line is sent exactly once.
    EXPECT_EQ(disks_lines, std::vector<std::string>{c.expected});
  }
  zelktest::MessageCapture::Get().Clear();
}

}  // namespace
}  // namespace zelkperf
