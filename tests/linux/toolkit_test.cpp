// The Linux layer's toolkit: number and text scanning, paths below the roots,
// reads, the directory walk, links, the clocks and the tick sequence.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/toolkit/clock.h"
#include "platform/linux/sources/drm/text.h"
#include "platform/linux/api/memory.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/toolkit/text_scan.h"
#include "platform/linux/toolkit/tick_sequence.h"
#include "temp_dir.h"

namespace {

namespace tk = zelkplat::linux_layer::internal;

// Truncates, so a test can write one path repeatedly and never see the end of a longer earlier
// text; binary mode keeps the bytes as given.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// ---- numbers ----

// A number that does not fit fails the parse, whatever its digits: before,
// 2^64 + 1 read as 1.
TEST(ToolkitNumbers, DecimalsThatOverflowFailTheParse) {
  const struct {
    const char* text;
    bool ok;
    std::uint64_t value;
    const char* rest;  // what follows the number
  } cases[] = {
      {"0", true, 0, ""},
      {" \t42 kB\n", true, 42, " kB\n"},
      {"18446744073709551615\n", true, UINT64_MAX, "\n"},
      {"000000000000000000000000000042", true, 42, ""},  // leading zeros are no overflow
      {"18446744073709551616", false, 0, nullptr},       // 2^64
      {"18446744073709551617 kB", false, 0, nullptr},    // 2^64 + 1: wrapped to 1 before
      {"99999999999999999999", false, 0, nullptr},
      {"123456789012345678901", false, 0, nullptr},  // 21 digits
      {"", false, 0, nullptr},
      {" x1", false, 0, nullptr},
      {"-1", false, 0, nullptr},
      {"\n1", false, 0, nullptr},  // blanks, not line ends, are skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const char* p = c.text;
    // 7 is no case's expected value, so it shows that a failed parse leaves the output as it was.
    // The number is delimited by the end pointer, and on success p has moved to the first
    // character after the digits.
    std::uint64_t v = 7;
    EXPECT_EQ(tk::ParseU64(p, c.text + std::strlen(c.text), v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
      EXPECT_STREQ(p, c.rest);
    } else {
      EXPECT_EQ(v, 7u);
    }
  }

  // The 32-bit parse has its own limit: 4294967295 is the last value that fits and one more fails.
  // 2^64 + 1 must fail as well, although its low 32 bits would read as 1.
  const struct {
    const char* text;
    bool ok;
    std::uint32_t value;
  } narrow[] = {{"4294967295", true, UINT32_MAX}, {"4294967296", false, 0}, {"18446744073709551617", false, 0}};
  for (const auto& c : narrow) {
    SCOPED_TRACE(c.text);
    const char* p = c.text;
    std::uint32_t v = 7;
    EXPECT_EQ(tk::ParseU32(p, c.text + std::strlen(c.text), v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 7u);
  }
}

TEST(ToolkitNumbers, WholeTextNumbersAndNames) {
  const struct {
    const char* text;
    bool ok;
    std::int64_t value;
  } signed_cases[] = {
      {"-1\n", true, -1},
      {" +5 \n", true, 5},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"-9223372036854775808", false, 0},  // no sysfs file holds it
      {"-99999999999999999999999", false, 0},
      {"1a\n", false, 0},
      {"-", false, 0},
      {"", false, 0},
  };
  for (const auto& c : signed_cases) {
    SCOPED_TRACE(c.text);
    std::int64_t v = 7;
    EXPECT_EQ(tk::ParseSignedDecimal(c.text, std::strlen(c.text), v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 7);
  }

  const struct {
    const char* text;
    bool ok;
    std::uint32_t value;
  } hex_cases[] = {
      {"0x10de\n", true, 0x10DE}, {"10DE", true, 0x10DE}, {"0xffffffff", true, 0xFFFFFFFF},
      {"0x123456789", false, 0},  {"0x\n", false, 0},     {"0xg", false, 0},
  };
  for (const auto& c : hex_cases) {
    SCOPED_TRACE(c.text);
    std::uint32_t v = 7;
    EXPECT_EQ(tk::ParseHexNumber(c.text, std::strlen(c.text), v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 7u);
  }

  // Digit runs: up to the width's digits, the rest left for the caller.
  const char event[] = "ffffffffffffffff1";
  const char* p = event;
  std::uint64_t wide = 0;
  ASSERT_TRUE(tk::ParseHexDigits(p, event + 17, 32, wide));
  EXPECT_EQ(wide, UINT64_MAX);
  EXPECT_STREQ(p, "1");
  p = event;
  std::uint32_t narrow = 0;
  ASSERT_TRUE(tk::ParseHexDigits(p, event + 17, 2, narrow));
  EXPECT_EQ(narrow, 0xFFu);
  EXPECT_EQ(p, event + 2);
  p = event + 17;
  EXPECT_FALSE(tk::ParseHexDigits(p, event + 17, 8, narrow));

  const struct {
    const char* text;
    bool ok;
    std::uint64_t value;
  } whole[] = {{"1\n", true, 1}, {" 42 \n", true, 42}, {"1 2\n", false, 0},
               {"1x", false, 0}, {"+1", false, 0},     {"18446744073709551616\n", false, 0},
               {"\n", false, 0}};
  for (const auto& c : whole) {
    SCOPED_TRACE(c.text);
    std::uint64_t v = 7;
    EXPECT_EQ(tk::ParseDecimalText(c.text, std::strlen(c.text), v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 7u);
  }

  const struct {
    const char* name;
    bool ok;
    std::uint32_t value;
  } names[] = {
      {"1", true, 1},           {"4194304", true, 4194304}, {"4294967295", true, UINT32_MAX},
      {"4294967296", false, 0}, {"42949672950", false, 0},  {"99999999999999999999999", false, 0},
      {"", false, 0},           {"self", false, 0},         {"12a", false, 0},
      {" 12", false, 0},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    std::uint32_t v = 7;
    EXPECT_EQ(tk::ParseDecimalName(c.name, v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 7u);
  }
}

// The parsers built on the toolkit leave an overflowing figure out.
TEST(ToolkitNumbers, ParsersLeaveOverflowingFiguresOut) {
  tk::MeminfoFigures m;
  // The valid MemAvailable line does not rescue the result: without a usable total the whole parse
  // fails. The length passed leaves out the literal's NUL.
  const char meminfo[] = "MemTotal:       18446744073709551617 kB\nMemAvailable:   5 kB\n";
  EXPECT_FALSE(tk::ParseMeminfo(meminfo, sizeof(meminfo) - 1, m));  // no MemTotal to stand on

  tk::Fdinfo info;
  const char fdinfo[] =
      "drm-driver:\tamdgpu\n"
      "drm-engine-gfx:\t18446744073709551616 ns\n"
      "drm-total-vram:\t18014398509481984 KiB\n";  // 2^54 KiB: 2^64 bytes
  // Here a bad figure costs only its own line. The driver is still found, but the engine is not
  // counted. The memory figure itself fits in 64 bits and overflows only when multiplied by 1024,
  // so the check must cover the conversion as well as the digits.
  tk::ParseFdinfo(fdinfo, sizeof(fdinfo) - 1, info);
  ASSERT_NE(info.driver, nullptr);
  EXPECT_EQ(info.engine_count, 0u);
  EXPECT_FALSE(info.has_local_memory);

  std::vector<std::uint32_t> ids;
  // 23 is the length with the line feed. The upper bound is 2^64 + 1; wrapped to 1 it would pass
  // as the plausible range 0-1.
  EXPECT_FALSE(tk::ParseCpuList("0-18446744073709551617\n", 23, ids));
}

// The online and present lists of devices/system/cpu.
TEST(ToolkitNumbers, CpuLists) {
  const struct {
    const char* text;
    std::vector<std::uint32_t> ids;
  } cases[] = {
      {"0\n", {0}},    {"0-3\n", {0, 1, 2, 3}}, {"0-1,4,6-7\n", {0, 1, 4, 6, 7}},
      {"", {}},        {"3-1\n", {}},  // reversed range
      {"0-2,1\n", {}},                 // not ascending
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::uint32_t> ids;
    EXPECT_EQ(tk::ParseCpuList(c.text, std::strlen(c.text), ids), !c.ids.empty());
    if (!c.ids.empty()) {
      EXPECT_EQ(ids, c.ids);
    }
  }
}

// ---- text ----

TEST(ToolkitText, FieldsLinesPrefixesAndKeyValues) {
  const char line[] = "  8 0\tsda 1 2\r\nnext";
  const char* p = line;
  const char* end = line + sizeof(line) - 1;
  // TakeLine returns where the line ends and moves p behind the line feed. The carriage return
  // stays inside the line, and NextField has to treat it as a blank: the last field is 2, without
  // a trailing control character.
  const char* line_end = tk::TakeLine(p, end);
  EXPECT_STREQ(p, "next");
  EXPECT_EQ(*line_end, '\n');
  std::vector<std::string> fields;
  const char* q = line;
  const char* field = nullptr;
  std::size_t length = 0;
  while (tk::NextField(q, line_end, field, length)) fields.emplace_back(field, length);
  EXPECT_EQ(fields, (std::vector<std::string>{"8", "0", "sda", "1", "2"}));
  // Without a line feed the end of the text serves as the line's end, and p arrives there too, so
  // a loop that runs while p is before end finishes.
  EXPECT_EQ(tk::TakeLine(p, end), end);  // a last line without a line feed
  EXPECT_EQ(p, end);

  // k receives the length of the prefix, which is where the caller goes on reading: at offset 4,
  // engine-gfx follows.
  std::size_t k = 0;
  EXPECT_TRUE(tk::StartsWith("drm-engine-gfx", 14, "drm-", k));
  EXPECT_EQ(k, 4u);
  EXPECT_FALSE(tk::StartsWith("drm", 3, "drm-"));
  EXPECT_TRUE(tk::StartsWith("cpu0 1 2", 3, "cpu"));  // the length bounds the text, not its NUL
  EXPECT_TRUE(tk::Equals("Tgid", 4, "Tgid"));
  EXPECT_FALSE(tk::Equals("Tgid", 3, "Tgid"));

  // One line for each rule: blanks and a carriage return around a value are trimmed, a line
  // without the separator and an empty line are skipped, a key without a value is reported with an
  // empty one, and only the first colon splits, so Name keeps x: y.
  const char text[] = "MemTotal:  16 kB\nno separator here\nTgid:\t42\r\n\nEmpty:\nName:\tx: y\n";
  std::vector<std::pair<std::string, std::string>> seen;
  tk::ForEachKeyValue(text, sizeof(text) - 1, ':',
                      [&](const char* key, std::size_t key_length, const char* value, std::size_t value_length) {
                        seen.emplace_back(std::string(key, key_length), std::string(value, value_length));
                        return true;
                      });
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"MemTotal", "16 kB"}, {"Tgid", "42"}, {"Empty", ""}, {"Name", "x: y"}};
  EXPECT_EQ(seen, expected);
  int calls = 0;
  // A callback that returns false ends the walk at once, so the remaining pairs are not visited.
  tk::ForEachKeyValue(text, sizeof(text) - 1, ':', [&](const char*, std::size_t, const char*, std::size_t) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
}

TEST(ToolkitText, WideLengthAndCaselessEquality) {
  // Two spellings of one 21-unit identifier that differ only in the case of their letters. The
  // lengths are compared as well: 21 against 20 units is unequal although the shared part matches.
  // A null pointer counts as length 0.
  const WCHAR upper[] = u"PCI\\VEN_10DE&DEV_2684";
  const WCHAR lower[] = u"pci\\ven_10de&dev_2684";
  EXPECT_EQ(tk::WideLength(upper), 21u);
  EXPECT_EQ(tk::WideLength(nullptr), 0u);
  EXPECT_TRUE(tk::WideEqualsIgnoreCase(upper, 21, lower, 21));
  EXPECT_FALSE(tk::WideEqualsIgnoreCase(upper, 21, lower, 20));
  EXPECT_FALSE(tk::WideEqualsIgnoreCase(u"\u00C4", 1, u"\u00E4", 1));  // ASCII only, as Windows' ordinal compare
}

// ---- paths and reads ----

class RootsGuard {
 public:
  // The roots are shared by the whole process, so they are reset in a destructor, which also runs
  // when a failed ASSERT leaves the test early. Null selects the default root.
  ~RootsGuard() { zelkplat::linux_layer::SetRootsForTesting(nullptr, nullptr); }
};

TEST(ToolkitPaths, PathsThatDoNotFitAreRefused) {
  RootsGuard guard;
  const std::string root = "/" + std::string(tk::kMaxPath, 'r');  // longer than a root is kept
  zelkplat::linux_layer::SetRootsForTesting(root.c_str(), nullptr);
  const std::string kept = tk::ProcRoot();
  // An overlong root is cut to 511 characters instead of being refused. The lengths below are
  // therefore computed from what was kept, not from what was passed in.
  EXPECT_EQ(kept.size(), 511u);
  EXPECT_STREQ(tk::SysRoot(), "/sys");

  tk::PathBuffer out;
  // The longest name that fits: 511 for the root, 1 for the slash and the name add up to kMaxPath
  // - 1, which leaves one byte for the NUL.
  const std::string fits(tk::kMaxPath - 1 - kept.size() - 1, 'a');  // root, '/', name: kMaxPath - 1 bytes
  ASSERT_TRUE(tk::BuildPath(out, tk::Root::kProc, "/%s", fits.c_str()));
  EXPECT_EQ(std::strlen(out), tk::kMaxPath - 1);
  EXPECT_EQ(std::string(out), kept + "/" + fits);
  const std::string too_long = fits + "a";
  EXPECT_FALSE(tk::BuildPath(out, tk::Root::kProc, "/%s", too_long.c_str()));
  // A refused path leaves an empty string, not a shortened one, so a caller that misses the result
  // cannot open some other file.
  EXPECT_STREQ(out, "");

  // A read refuses such a path before it opens anything.
  const std::string path(tk::kMaxPath, '/');
  // The x makes it visible that a failed read empties the buffer, so old content is not mistaken
  // for the file's.
  char buffer[8] = "x";
  EXPECT_EQ(tk::ReadSmallFile(path.c_str(), buffer, sizeof(buffer)), -1);
  EXPECT_STREQ(buffer, "");

  zelkplat::linux_layer::SetRootsForTesting("/fixture///", nullptr);
  EXPECT_STREQ(tk::ProcRoot(), "/fixture");  // no trailing slash
  ASSERT_TRUE(tk::BuildPath(out, tk::Root::kProc, "/%u/stat", 42u));
  EXPECT_STREQ(out, "/fixture/42/stat");
}

TEST(ToolkitReads, SmallAndWholeFiles) {
  zelktest::TempDir dir;
  const std::string small = dir.File("small");
  WriteFile(small, "0123456789");
  // One byte is kept for the NUL, so 5 bytes hold 4 characters. A file that is longer than the
  // buffer is cut without an error; only a file that cannot be read gives -1.
  char cut[5];
  EXPECT_EQ(tk::ReadSmallFile(small.c_str(), cut, sizeof(cut)), 4);
  EXPECT_STREQ(cut, "0123");
  EXPECT_EQ(tk::ReadSmallFile(dir.File("missing").c_str(), cut, sizeof(cut)), -1);

  // Sizes around the buffer's first size and its growth.
  for (const std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 12288u, 100000u}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
    const std::string path = dir.File("whole" + std::to_string(size));
    WriteFile(path, content);
    std::vector<char> buffer;
    const long n = tk::ReadWholeFile(path.c_str(), buffer);
    ASSERT_EQ(n, static_cast<long>(size));
    EXPECT_EQ(std::string(buffer.data(), size), content);
    // The terminator lies just behind the content and is not part of the returned length. An empty
    // file therefore gives 0 and an empty string, which differs from the -1 of a failure.
    EXPECT_EQ(buffer[size], '\0');
    // A buffer that is large enough is kept.
    const char* data = buffer.data();
    EXPECT_EQ(tk::ReadWholeFile(path.c_str(), buffer), n);
    EXPECT_EQ(buffer.data(), data);
  }

  // Up to the limit, and no further.
  const std::string big = dir.File("big");
  WriteFile(big, std::string(20000, 'z'));
  std::vector<char> buffer;
  // The limit counts the terminator: 8192 bytes give 8191 characters of the 20000, and the cut is
  // not reported as an error.
  EXPECT_EQ(tk::ReadWholeFile(big.c_str(), buffer, 8192), 8191);
  EXPECT_EQ(std::strlen(buffer.data()), 8191u);
  EXPECT_EQ(tk::ReadWholeFile(dir.File("missing").c_str(), buffer), -1);
}

// A file that grows while it is read gives a whole, terminated prefix of what
// was written, never bytes from beyond it.
TEST(ToolkitReads, FileThatGrowsWhileReadGivesAPrefix) {
  zelktest::TempDir dir;
  const std::string path = dir.File("growing");
  WriteFile(path, "");
  constexpr unsigned kLines = 20000;  // 180 KB of "%08u\n"
  std::atomic<bool> done{false};
  std::thread writer([&] {
    FILE* f = std::fopen(path.c_str(), "ab");
    for (unsigned i = 0; i < kLines && f != nullptr; ++i) {
      std::fprintf(f, "%08u\n", i);
      // A flush every 64 lines, or 576 bytes, makes the file grow in many small steps while the
      // other thread reads it.
      if (i % 64 == 0) std::fflush(f);
    }
    if (f != nullptr) std::fclose(f);
    done = true;
  });
  std::vector<char> buffer;
  auto check = [&](long n) {
    ASSERT_GE(n, 0);
    ASSERT_EQ(buffer[static_cast<std::size_t>(n)], '\0');
    char expected[16];
    for (long at = 0; at < n; at += 9) {
      std::snprintf(expected, sizeof(expected), "%08u\n", static_cast<unsigned>(at / 9));
      const std::size_t have = static_cast<std::size_t>(std::min<long>(9, n - at));
      ASSERT_EQ(std::memcmp(buffer.data() + at, expected, have), 0) << "at " << at;
    }
  };
  // Stops after 200 reads or when the writer is done, whichever comes first. The full length can
  // be checked only after the join, when the last lines have been flushed by fclose.
  for (int i = 0; i < 200 && !done; ++i) check(tk::ReadWholeFile(path.c_str(), buffer));
  writer.join();
  const long n = tk::ReadWholeFile(path.c_str(), buffer);
  EXPECT_EQ(n, static_cast<long>(kLines) * 9);
  check(n);
}

TEST(ToolkitReads, NumberFilesHoldOneNumberAndALineFeed) {
  zelktest::TempDir dir;
  const struct {
    const char* text;
    bool u64_ok;
    std::uint64_t u64;
    bool u32_ok;
  } cases[] = {
      {"1\n", true, 1, true},
      {"2147450880\n", true, 2147450880u, true},
      {"4294967296\n", true, 4294967296u, false},
      {"18446744073709551616\n", false, 0, false},
      {"1x\n", false, 0, false},
      {"1 2\n", false, 0, false},
      {"-1\n", false, 0, false},
      {"\n", false, 0, false},
      {"", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = dir.File("number");
    WriteFile(path, c.text);
    std::uint64_t wide = 7;
    // The output's type selects the range: 4294967296 is read as 64 bits and refused as 32. The
    // same file is rewritten for each case, so both calls see this case's text.
    EXPECT_EQ(tk::ReadDecimalFile(path.c_str(), wide), c.u64_ok);
    EXPECT_EQ(wide, c.u64_ok ? c.u64 : 7u);
    std::uint32_t narrow = 7;
    EXPECT_EQ(tk::ReadDecimalFile(path.c_str(), narrow), c.u32_ok);
    if (c.u32_ok) {
      EXPECT_EQ(narrow, c.u64);
    }
  }
  std::uint64_t v = 7;
  EXPECT_FALSE(tk::ReadDecimalFile(dir.File("missing").c_str(), v));

  const std::string numa = dir.File("numa_node");
  WriteFile(numa, "-1\n");
  std::int64_t s = 0;
  EXPECT_TRUE(tk::ReadSignedDecimalFile(numa.c_str(), s));
  EXPECT_EQ(s, -1);
  const std::string vendor = dir.File("vendor");
  WriteFile(vendor, "0x10de\n");
  std::uint32_t id = 0;
  EXPECT_TRUE(tk::ReadHexFile(vendor.c_str(), id));
  EXPECT_EQ(id, 0x10DEu);
  // The same -1 that the signed read accepts is no hexadecimal number, because a minus sign is not
  // a digit.
  EXPECT_FALSE(tk::ReadHexFile(numa.c_str(), id));
}

TEST(ToolkitReads, LinksThatFitAndThatDoNot) {
  zelktest::TempDir dir;
  const std::string target = "/dev/dri/renderD128";
  // The target need not exist, since only the link's text is read and it is not followed.
  ASSERT_EQ(::symlink(target.c_str(), dir.File("5").c_str()), 0);
  char buffer[64];
  EXPECT_EQ(tk::ReadLink(AT_FDCWD, dir.File("5").c_str(), buffer, sizeof(buffer)), static_cast<long>(target.size()));
  EXPECT_EQ(buffer, target);
  const int fd = tk::OpenDirectory(dir.path().c_str());
  ASSERT_GE(fd, 0);
  // The name is now relative to the open directory. The target has 19 characters, so 20 bytes are
  // just enough for it and its NUL.
  EXPECT_EQ(tk::ReadLink(fd, "5", buffer, target.size() + 1), static_cast<long>(target.size()));
  EXPECT_EQ(buffer, target);
  // With 19 bytes the text would fill the buffer. readlink does not tell a full buffer from a cut
  // one, so this counts as a failure and the buffer is emptied.
  EXPECT_EQ(tk::ReadLink(fd, "5", buffer, target.size()), -1);  // may have been cut
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(tk::ReadLink(fd, "missing", buffer, sizeof(buffer)), -1);
  WriteFile(dir.File("plain"), "x");
  EXPECT_EQ(tk::ReadLink(fd, "plain", buffer, sizeof(buffer)), -1);
  ::close(fd);
}

// ---- directories ----

int NextFreeDescriptor() {
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

TEST(ToolkitDirectories, WalkSeesEveryEntryOnceOverManyReads) {
  zelktest::TempDir dir;
  // About 64 bytes per record: 600 entries take several reads of the walk's buffer.
  std::vector<std::string> expected;
  for (int i = 0; i < 600; ++i) {
    char name[64];
    std::snprintf(name, sizeof(name), "entry-%04d-with-a-name-of-some-length", i);
    expected.emplace_back(name);
    WriteFile(dir.File(name), "");
  }
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0700), 0);
  expected.emplace_back("sub");
  std::sort(expected.begin(), expected.end());

  const int free_before = NextFreeDescriptor();
  std::vector<std::string> seen;
  bool sub_is_directory = false;
  // A directory gives its entries in no particular order, so they are sorted before the
  // comparison. With duplicates kept in the vector, an entry seen twice would show up as well as
  // one that was missed.
  EXPECT_TRUE(tk::ForEachDirEntry(dir.path().c_str(), [&](const tk::DirEntry& e) {
    seen.emplace_back(e.name, e.length);
    EXPECT_EQ(std::strlen(e.name), e.length);
    // Some file systems do not report entry types, so DT_UNKNOWN is accepted; a caller that needs
    // the type has to be ready for it.
    if (seen.back() == "sub") sub_is_directory = e.type == DT_DIR || e.type == DT_UNKNOWN;
    return true;
  }));
  EXPECT_EQ(NextFreeDescriptor(), free_before);  // the walk by path closes what it opened
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, expected);  // each once, without "." and ".."
  EXPECT_TRUE(sub_is_directory);
  // Compared without sorting: ListDirectory itself returns the names in ascending order.
  EXPECT_EQ(tk::ListDirectory(dir.path().c_str()), expected);

  int calls = 0;
  // Stopping early is not a failure: the callback returns false on its tenth call, the walk still
  // returns true, and the descriptor must be closed on this way out too.
  EXPECT_TRUE(tk::ForEachDirEntry(dir.path().c_str(), [&](const tk::DirEntry&) { return ++calls < 10; }));
  EXPECT_EQ(calls, 10);
  EXPECT_EQ(NextFreeDescriptor(), free_before);

  EXPECT_FALSE(tk::ForEachDirEntry(dir.File("missing").c_str(), [](const tk::DirEntry&) { return true; }));
  // The first name in sorted order is a regular file, so opening it as a directory fails just as a
  // missing path does.
  EXPECT_FALSE(tk::ForEachDirEntry(dir.File(expected[0]).c_str(), [](const tk::DirEntry&) { return true; }));
  // ListDirectory gives an empty list both for a missing directory and for an empty one; a caller
  // that must tell them apart needs ForEachDirEntry and its result.
  EXPECT_TRUE(tk::ListDirectory(dir.File("missing").c_str()).empty());
  EXPECT_TRUE(tk::ListDirectory(dir.File("sub").c_str()).empty());
}

// ---- clocks ----

TEST(ToolkitClock, TickConversionsAndTheManualClock) {
  const struct {
    std::uint64_t ticks, hz, expected;
  } cases[] = {
      {1, 100, 100000}, {3, 300, 100000},
      {1, 3, 3333333},  {10000000000000ull, 100, 1000000000000000000ull},  // ticks x 10^7 would not fit in 64 bits
      {5, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(tk::TicksTo100ns(c.ticks, c.hz), c.expected) << c.ticks << " at " << c.hz;

  zelkplat::linux_layer::StartManualClockForTesting(tk::kEpoch1601To1970In100ns + 42);
  const std::uint64_t start = tk::MonotonicNs();
  EXPECT_EQ(tk::RealtimeFileTime(), tk::kEpoch1601To1970In100ns + 42);
  EXPECT_EQ(tk::MonotonicNs(), start);
  zelkplat::linux_layer::AdvanceManualClockForTesting(1500);
  EXPECT_EQ(tk::MonotonicNs(), start + 1500);
  EXPECT_EQ(tk::RealtimeFileTime(), tk::kEpoch1601To1970In100ns + 42 + 15);
  zelkplat::linux_layer::StopManualClockForTesting();
  // The system's wall clock again: well after 2020-01-01 (132223104000000000 in FILETIME).
  EXPECT_GT(tk::RealtimeFileTime(), 132223104000000000ull);
}

// The sequence: a call continues the tick when it comes after the tick's last
// call in (step, slot) order, and otherwise opens the next one.
TEST(TickSequence, CallsOutOfOrderOpenATick) {
  struct Call {
    std::uint32_t step, slot;
    std::uint64_t tick;
  };
  const struct {
    const char* name;
    std::vector<Call> calls;
  } cases[] = {
      {"two ticks in order", {{0, 0, 1}, {0, 1, 1}, {1, 0, 1}, {1, 1, 1}, {2, 0, 1}, {2, 1, 1}, {0, 0, 2}, {0, 1, 2}}},
      {"a step left out", {{0, 0, 1}, {2, 0, 1}, {2, 1, 1}, {0, 0, 2}}},
      {"the same call again", {{2, 0, 1}, {2, 0, 2}, {2, 0, 3}}},
      {"a later group alone", {{0, 1, 1}, {0, 1, 2}, {0, 0, 3}, {0, 1, 3}}},
      {"an earlier step", {{1, 1, 1}, {1, 0, 2}, {0, 5, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sequence for each case, because the first call opens tick 1 and later numbers depend
    // on every call before.
    tk::TickSequence ticks;
    // In "a later group alone", (0,1) opens tick 1, its repeat opens 2, (0,0) comes before it and
    // opens 3, and (0,1) then continues 3. The step is compared before the slot: in "an earlier
    // step", (0,5) opens a tick after (1,0) despite its higher slot.
    for (const Call& call : c.calls) EXPECT_EQ(ticks.Enter(call.step, call.slot), call.tick);
  }
  // A step made up to twice a tick; Close makes the next call open one.
  tk::TickSequence ticks;
  // The second argument is how often the step may occur within one tick. Step 1 may come twice, so
  // its third call opens tick 2, and step 2 then continues that tick.
  EXPECT_EQ(ticks.EnterRepeated(0, 1), 1u);
  EXPECT_EQ(ticks.EnterRepeated(1, 2), 1u);
  EXPECT_EQ(ticks.EnterRepeated(1, 2), 1u);
  EXPECT_EQ(ticks.EnterRepeated(1, 2), 2u);
  EXPECT_EQ(ticks.EnterRepeated(2, 1), 2u);
  ticks.Close();
  EXPECT_EQ(ticks.EnterRepeated(2, 1), 3u);
}

}  // namespace
