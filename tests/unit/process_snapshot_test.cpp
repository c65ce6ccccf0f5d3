// QueryAllProcesses over crafted class-5 lists handed out by a fake native call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/native_calls.h"
#include "platform/nt_records.h"
#include "zelkperf_collect/process/process_snapshot.h"

namespace {

using namespace zelkplat::nt;
using zelkperf::ProcessInfo;
using zelkperf::QueryAllProcesses;

// Feeds QueryAllProcesses with process lists laid out byte by byte and checks what it reads from
// them and which buffer sizes it asks for. A test fills a FakeState with records and scripted
// replies; the fixture puts FakeQuery in the native call slot, and each call with a buffer takes
// the next reply and may copy the list into that buffer. The remembered snapshot size outlives a
// call, so it has to be forgotten before each independent case.
constexpr ULONG kFirstLength = 1048576;

// One crafted record. The image name is stored behind the thread records, as
// the system stores it, unless the name is to point elsewhere.
struct Record {
  // Kept at 64 bits as in the native record, so that a test can set PIDs above the 32 bits
  // ProcessInfo has.
  ULONGLONG pid = 0;
  ULONGLONG parent_pid = 0;
  std::u16string name;
  ULONG threads = 0;
  ULONGLONG private_bytes = 0;
  // Chooses how the stored length and address of the name are spoiled; the text itself is written
  // in every case.
  enum class Name { kInside, kNone, kOddLength, kPastEnd, kBelowBuffer } name_kind = Name::kInside;
  // 0: the honest offset (or 0 for the last record); otherwise this value.
  ULONG next_override = 0;
};

// Lays records out and copies them into the caller's buffer, pointing
// ImageName.Buffer at the caller's own copy of the text.
struct CraftedList {
  std::vector<Record> records;
  std::vector<unsigned char> trailing;  // bytes after the last record

  // Must match what WriteInto writes, since FakeQuery uses it to decide whether the list fits.
  std::size_t Size() const {
    std::size_t size = 0;
    for (const Record& r : records) size += EntrySize(r);
    return size + trailing.size();
  }

  static std::size_t EntrySize(const Record& r) {
    // The 1 added to the name's length is room for a terminating zero, two bytes in UTF-16.
    const std::size_t raw = spi::kRecordSize + r.threads * spi::kSystemThreadInformationSize + (r.name.size() + 1) * 2;
    // Rounds up to a multiple of 8, so the next record's 64-bit fields stay aligned: 1002 becomes
    // 1008, and 1008 stays.
    return (raw + 7) & ~std::size_t{7};
  }

  // The buffer must have room for Size() bytes. The length is that of the whole buffer and serves
  // only to place a name at its end.
  void WriteInto(unsigned char* buffer, std::size_t length) const {
    std::size_t at = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const Record& r = records[i];
      const std::size_t size = EntrySize(r);
      unsigned char* entry = buffer + at;
      // Clears the entry first, which also supplies the name's terminator and zeroes the fields
      // not stored below.
      std::memset(entry, 0, size);
      const bool last = i + 1 == records.size();
      // The offset counts from the start of this entry, not of the buffer. An override changes
      // only this field: the following records are still written at their true places, so a reader
      // that went on regardless could find them.
      StoreAt<ULONG>(entry, spi::kNextEntryOffset,
                     r.next_override != 0 ? r.next_override
                     : last               ? 0
                                          : static_cast<ULONG>(size));
      StoreAt<ULONG>(entry, spi::kNumberOfThreads, r.threads);
      StoreAt<ULONGLONG>(entry, spi::kUniqueProcessId, r.pid);
      StoreAt<ULONGLONG>(entry, spi::kInheritedFromUniqueProcessId, r.parent_pid);
      StoreAt<ULONGLONG>(entry, spi::kPrivatePageCount, r.private_bytes);
      // The figures are different multiples, so a reader that mixes up two fields gives a wrong
      // number.
      StoreAt<ULONGLONG>(entry, spi::kWorkingSetSize, r.private_bytes * 2);
      StoreAt<ULONGLONG>(entry, spi::kVirtualSize, r.private_bytes * 3);
      StoreAt<ULONG>(entry, spi::kHandleCount, r.threads * 10);
      unsigned char* text = entry + spi::kRecordSize + r.threads * spi::kSystemThreadInformationSize;
      std::memcpy(text, r.name.data(), r.name.size() * 2);
      USHORT bytes = static_cast<USHORT>(r.name.size() * 2);
      auto address = reinterpret_cast<std::uintptr_t>(text);
      switch (r.name_kind) {
        case Record::Name::kInside: break;
        case Record::Name::kNone:
          bytes = 0;
          address = 0;
          break;
        // Makes the byte count odd, which UTF-16 text cannot have: "odd.exe" has 14 bytes and
        // claims 13.
        case Record::Name::kOddLength: bytes -= 1; break;
        // Starts two bytes before the end, so the address is inside but the text is not: the 16
        // bytes of "past.exe" would run 14 bytes over.
        case Record::Name::kPastEnd: address = reinterpret_cast<std::uintptr_t>(buffer) + length - 2; break;
        // Worked out as an integer, because pointer arithmetic may not leave the buffer.
        case Record::Name::kBelowBuffer: address = reinterpret_cast<std::uintptr_t>(buffer) - 64; break;
      }
      StoreAt<USHORT>(entry, spi::kImageNameLength, bytes);
      StoreAt<USHORT>(entry, spi::kImageNameMaximumLength, static_cast<USHORT>(bytes + 2));
      StoreAt<ULONGLONG>(entry, spi::kImageNameBuffer, address);
      // Advances by the true size even when the stored offset says otherwise.
      at += size;
    }
    if (!trailing.empty()) std::memcpy(buffer + at, trailing.data(), trailing.size());
  }
};

// What the fake answers to each call, and what it saw.
struct Reply {
  // Returned as it stands, whether or not the list was copied.
  NTSTATUS status;
  ULONG returned;  // written to the returned-length variable when there is one
  bool fill;       // copy the list into the buffer
};

struct FakeState {
  CraftedList list;
  std::vector<Reply> replies;
  // One entry per call with a buffer; its size is also the index of the next reply.
  std::vector<ULONG> lengths;
  std::vector<bool> had_returned_length;
  // A call with no buffer asks for the size: answered with probe_size
  // (0: the list's), and counted apart from the calls above.
  ULONG probe_size = 0;
  int probes = 0;
};
// The slot takes a plain function pointer, which cannot carry state, so the fake finds its answers
// here. Set only while a fixture is active.
FakeState* g_fake = nullptr;

NTSTATUS FakeQuery(ULONG info_class, PVOID buffer, ULONG length, ULONG* returned_length) {
  if (info_class != kSystemProcessInformation) return kStatusInvalidInfoClass;
  if (buffer == nullptr && length == 0) {
    ++g_fake->probes;
    if (returned_length != nullptr) {
      *returned_length = g_fake->probe_size != 0 ? g_fake->probe_size : static_cast<ULONG>(g_fake->list.Size());
    }
    return kStatusInfoLengthMismatch;
  }
  // Read before the length is recorded below, so the first call gets reply 0.
  const std::size_t call = g_fake->lengths.size();
  g_fake->lengths.push_back(length);
  g_fake->had_returned_length.push_back(returned_length != nullptr);
  // Calls beyond the script fail, so an unexpected extra retry ends instead of reading past the
  // replies.
  if (call >= g_fake->replies.size()) return kStatusUnsuccessful;
  const Reply& reply = g_fake->replies[call];
  // Written on failures too, because a retry takes its size from here.
  if (returned_length != nullptr) *returned_length = reply.returned;
  // A list that does not fit is not copied, so the fake cannot write past the caller's buffer.
  if (reply.fill && g_fake->list.Size() <= length) {
    g_fake->list.WriteInto(static_cast<unsigned char*>(buffer), length);
  }
  return reply.status;
}

class ProcessSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake;
    zelkbase::native::Slots().query_system_information = &FakeQuery;
    zelkperf::ForgetLastSnapshotSizeForTesting();
  }
  // A fresh fake, and no snapshot before.
  void Reset() {
    // Assigns into the same object, so g_fake keeps pointing at it.
    fake = FakeState();
    zelkperf::ForgetLastSnapshotSizeForTesting();
  }
  void TearDown() override {
    // The real calls go back before the pointer is cleared, so FakeQuery cannot be reached through
    // the slot with no state behind it.
    zelkbase::native::Slots() = zelkbase::native::PlatformSlots();
    g_fake = nullptr;
  }
  FakeState fake;
};

struct Seen {
  std::uint32_t pid;
  std::uint32_t parent_pid;
  std::string name;
};

std::vector<Seen> Summarise(const std::vector<ProcessInfo>& processes) {
  std::vector<Seen> out;
  for (const ProcessInfo& p : processes) out.push_back({p.pid, p.parent_pid, p.name});
  return out;
}

void ExpectSeen(const std::vector<Seen>& want, const std::vector<ProcessInfo>& got, const char* what) {
  const std::vector<Seen> seen = Summarise(got);
  // Leaves only this helper when the sizes differ; the calling test goes on with its next check.
  ASSERT_EQ(want.size(), seen.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].pid, seen[i].pid) << what << " #" << i;
    EXPECT_EQ(want[i].parent_pid, seen[i].parent_pid) << what << " #" << i;
    EXPECT_EQ(want[i].name, seen[i].name) << what << " #" << i;
  }
}

TEST_F(ProcessSnapshotTest, WalksCraftedLists) {
  using N = Record::Name;
  // A zeroed record with PID 999 placed after the last entry. It would turn up in the result if
  // the walk went on past offset 0.
  std::vector<unsigned char> junk_record(spi::kRecordSize, 0);
  StoreAt<ULONGLONG>(junk_record.data(), spi::kUniqueProcessId, 999);

  // PIDs keep their low 32 bits: 0x100000010 is read as 0x10. A bad offset costs only what follows
  // it: b.exe is kept, c.exe is lost, and the query still succeeds. In the case with kFirstLength
  // - 100 the offset is inside the buffer, but only 100 bytes remain there.
  const struct {
    const char* what;
    std::vector<Record> records;
    std::vector<unsigned char> trailing;
    std::vector<Seen> want;
  } cases[] = {
      {"idle without a name, system, and a PID above 32 bits",
       {{0, 0, u"", 8, 0, N::kNone}, {4, 0, u"System", 150, 0}, {0x100000010ull, 0x200000004ull, u"host.exe", 3, 4096}},
       {},
       {{0, 0, ""}, {4, 0, "System"}, {0x10, 4, "host.exe"}}},
      {"an odd Length gives an empty name although text is there",
       {{8, 4, u"odd.exe", 1, 0, N::kOddLength}, {9, 4, u"even.exe", 1, 0}},
       {},
       {{8, 4, ""}, {9, 4, "even.exe"}}},
      {"NextEntryOffset 0 ends the list whatever follows it",
       {{10, 4, u"last.exe", 2, 0}},
       junk_record,
       {{10, 4, "last.exe"}}},
      {"an entry offset outside the buffer ends the walk",
       {{20, 4, u"a.exe", 1, 0}, {21, 4, u"b.exe", 1, 0, N::kInside, 0xFFFFFF00u}, {22, 4, u"c.exe", 1, 0}},
       {},
       {{20, 4, "a.exe"}, {21, 4, "b.exe"}}},
      {"an entry whose record would run past the end is not read",
       {{30, 4, u"a.exe", 1, 0, N::kInside, kFirstLength - 100}},
       {},
       {{30, 4, "a.exe"}}},
      {"a name buffer outside the list gives an empty name",
       {{40, 4, u"past.exe", 1, 0, N::kPastEnd},
        {41, 4, u"below.exe", 1, 0, N::kBelowBuffer},
        {42, 4, u"ok.exe", 1, 0}},
       {},
       {{40, 4, ""}, {41, 4, ""}, {42, 4, "ok.exe"}}},
  };
  for (const auto& c : cases) {
    Reset();
    fake.list.records = c.records;
    fake.list.trailing = c.trailing;
    fake.replies = {{kStatusSuccess, static_cast<ULONG>(fake.list.Size()), true}};
    std::vector<ProcessInfo> processes;
    EXPECT_TRUE(QueryAllProcesses(processes)) << c.what;
    ExpectSeen(c.want, processes, c.what);
    // Exactly one call: a malformed list is not a reason to ask again.
    EXPECT_EQ(std::vector<ULONG>{kFirstLength}, fake.lengths) << c.what;
  }
}

TEST_F(ProcessSnapshotTest, CopiesFiguresOfEachEntry) {
  // 3 MiB private gives 6 MiB working set and 9 MiB virtual size, and 5 threads give 50 handles.
  fake.list.records = {{77, 4, u"w.exe", 5, 3 << 20}};
  fake.replies = {{kStatusSuccess, static_cast<ULONG>(fake.list.Size()), true}};
  std::vector<ProcessInfo> processes;
  ASSERT_TRUE(QueryAllProcesses(processes));
  ASSERT_EQ(1u, processes.size());
  const ProcessInfo& p = processes[0];
  EXPECT_EQ(3u << 20, p.private_bytes);
  EXPECT_EQ(6u << 20, p.working_set_size);
  EXPECT_EQ(9u << 20, p.virtual_size);
  EXPECT_EQ(5u, p.thread_count);
  EXPECT_EQ(50u, p.handle_count);
}

// While the list outgrows the buffer, each retry takes the size the answer
// gave and growing room (64 KiB, then twice as much each time), up to eight
// calls and 256 MiB.
TEST_F(ProcessSnapshotTest, RetriesWhileTheListOutgrowsTheBuffer) {
  const ULONG needed = 2 * kFirstLength + 10;
  constexpr ULONG kRoom = 64 * 1024;
  std::vector<Reply> outgrowing;
  std::vector<ULONG> outgrown_lengths = {kFirstLength};
  for (int i = 0; i < 8; ++i) {
    outgrowing.push_back({kStatusInfoLengthMismatch, needed + static_cast<ULONG>(i) * (4u << 20), false});
    // Call i takes answer i - 1 plus the doubled room. The last of the eight asks for needed + 24
    // MiB + 4 MiB, far below 256 MiB, so it is the number of calls that ends this case.
    if (i > 0) outgrown_lengths.push_back(needed + static_cast<ULONG>(i - 1) * (4u << 20) + (kRoom << (i - 1)));
  }
  // In the growing case the second answer, needed + 8192, is smaller than the buffer just tried,
  // needed + 64 KiB. The next size builds on the larger of the two and adds 128 KiB, which gives
  // needed + 192 KiB.
  const struct {
    const char* what;
    std::vector<Reply> replies;
    bool ok;
    std::vector<ULONG> lengths;
  } cases[] = {
      {"mismatch, then success in the larger buffer",
       {{kStatusInfoLengthMismatch, needed, false}, {kStatusSuccess, 0, true}},
       true,
       {kFirstLength, needed + kRoom}},
      {"a list still growing: more room at each retry",
       {{kStatusInfoLengthMismatch, needed, false},
        {kStatusInfoLengthMismatch, needed + 8192, false},
        {kStatusSuccess, 0, true}},
       true,
       {kFirstLength, needed + kRoom, needed + kRoom + 2 * kRoom}},
      {"a list that outgrows every retry fails after eight calls", outgrowing, false, outgrown_lengths},
      {"an answer beyond 256 MiB is no answer",
       {{kStatusInfoLengthMismatch, 0xFFFFFFF0u, false}},
       false,
       {kFirstLength}},
      {"any other failure is not retried", {{kStatusAccessDenied, needed, true}}, false, {kFirstLength}},
      {"a warning status counts as failure", {{static_cast<NTSTATUS>(0x80000005u), 0, true}}, false, {kFirstLength}},
  };
  for (const auto& c : cases) {
    Reset();
    fake.list.records = {{50, 4, u"a.exe", 1, 0}, {51, 50, u"b.exe", 1, 0}};
    fake.replies = c.replies;
    std::vector<ProcessInfo> processes(3);  // an earlier snapshot is dropped either way
    EXPECT_EQ(c.ok, QueryAllProcesses(processes)) << c.what;
    EXPECT_EQ(c.lengths, fake.lengths) << c.what;
    // Each call must pass a place for the returned length, or a retry would have no size to go by.
    EXPECT_EQ(fake.had_returned_length, std::vector<bool>(fake.lengths.size(), true)) << c.what;
    if (c.ok) {
      ExpectSeen({{50, 4, "a.exe"}, {51, 50, "b.exe"}}, processes, c.what);
    } else {
      EXPECT_TRUE(processes.empty()) << c.what;
    }
  }
}

// The first buffer fits at once: the first snapshot asks the system for the
// list's size, and later ones take the last answer's, each with a quarter
// more and 64 KiB of room, and never less than 1 MiB.
TEST_F(ProcessSnapshotTest, FirstBufferIsSizedFromTheLastAnswer) {
  constexpr ULONG kRoom = 64 * 1024;
  const ULONG large = 3 * kFirstLength;
  fake.list.records = {{50, 4, u"a.exe", 1, 0}};
  fake.probe_size = large;
  // The list is tiny and fits each time; only the claimed lengths steer the next buffer.
  fake.replies = {{kStatusSuccess, large, true}, {kStatusSuccess, 1000, true}, {kStatusSuccess, 1000, true}};
  std::vector<ProcessInfo> processes;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(QueryAllProcesses(processes));
  EXPECT_EQ(fake.probes, 1) << "the size is asked once, before the first snapshot";
  // 3 MiB plus a quarter and 64 KiB is 3997696, first from the probe and then from the first
  // answer. The second answer of 1000 gives 1000 + 250 + 65536 = 66786, which is raised to 1 MiB.
  EXPECT_EQ(fake.lengths, (std::vector<ULONG>{large + large / 4 + kRoom, large + large / 4 + kRoom, kFirstLength}));
}

}  // namespace
