// The report text: segment formats and the window of the history it covers.
#include <gtest/gtest.h>

#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zelkperf_collect/report/report.h"

namespace zelkperf {
namespace {

// Bytes in one GiB (1024 * 1024 * 1024), the unit of the figures in the MEM segment.
constexpr double kGiB = 1073741824.0;

// A numpunct with a decimal comma and groups of three, installed as the
// global C++ locale for the life of the object.
class CommaLocale {
 public:
  struct Punct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The string holds group sizes as character values, so this is the number 3 and not the digit
    // '3'. The last size repeats for all further groups.
    std::string do_grouping() const override { return "\3"; }
  };
  // std::locale::global returns the locale it replaces, which is kept for the destructor. The new
  // locale owns the facet and deletes it, so the plain new does not leak.
  CommaLocale() : previous_(std::locale::global(std::locale(std::locale::classic(), new Punct))) {}
  // Runs also when an ASSERT leaves the test early, so later tests don't inherit the comma.
  ~CommaLocale() { std::locale::global(previous_); }

 private:
  std::locale previous_;
};

// The date is fixed because a report line shows only the time of day.
SYSTEMTIME Time(WORD hour, WORD minute, WORD second, WORD ms) {
  SYSTEMTIME t{};
  t.wYear = 2024;
  t.wMonth = 5;
  t.wDay = 17;
  t.wHour = hour;
  t.wMinute = minute;
  t.wSecond = second;
  t.wMilliseconds = ms;
  return t;
}

AdapterSample Adapter(const WCHAR* description, std::uint32_t load_3d, std::uint32_t decode, std::uint32_t free_mb) {
  AdapterSample a;
  a.description = description;
  a.engine_load[k3D] = load_3d;
  a.engine_load[kVideoDecode] = decode;
  a.dedicated_free_mb = free_mb;
  return a;
}

ProcessGpuSample GpuLoad(std::uint32_t load_3d) {
  ProcessGpuSample s;
  s.engine_load[k3D] = load_3d;
  return s;
}

// The percentage is passed in rather than derived, so a test can show which value is printed. The
// casts drop any fraction of a byte.
SystemMemorySample Memory(double used_gib, double total_gib, double percent) {
  SystemMemorySample m;
  m.used_bytes = static_cast<std::uint64_t>(used_gib * kGiB);
  m.total_bytes = static_cast<std::uint64_t>(total_gib * kGiB);
  m.used_percent = percent;
  return m;
}

// One processor group's cores, in the order the CPU segment prints them.
std::vector<CoreSample> Cores(std::initializer_list<std::uint32_t> loads) {
  std::vector<CoreSample> out;
  for (const std::uint32_t load : loads) out.push_back(CoreSample{load, 0, 0});
  return out;
}

TEST(ReportLine, ExampleTickCharacterForCharacter) {
  // Stays in force for the whole test: every expected text below has decimal points, so the
  // formatting must not follow the global locale.
  const CommaLocale comma;
  {
    // The locale is really in force: a stream formats with it.
    std::ostringstream s;
    s << 1234.5;
    ASSERT_EQ(s.str(), "1.234,5");
  }
  const SYSTEMTIME t = Time(14, 3, 7, 45);
  SampleHistory h;
  // The mean is (5 + 12 + 0 + 100) / 4 = 29.25, printed as 29%.
  h.core_history.push_back({t, {{0, Cores({5, 12, 0, 100})}}});
  h.gpu_adapter_history.push_back({t, {{0x100000002LL, Adapter(ZW("NVIDIA GeForce RTX 3080"), 37, 0, 5120)}}});
  // game.exe (PID 100) and its child 101.
  h.process_cpu_history.push_back({t, {{100, 20.0}, {101, 3.4}}});
  h.gpu_process_history.push_back({t, {{100, GpuLoad(25)}, {101, GpuLoad(6)}}});
  h.memory_history.push_back({t, Memory(7.9, 15.9, 49.7)});
  DiskSample disk;
  disk.read_mb_per_s = 0.0;
  disk.write_mb_per_s = 1.2;
  h.disk_history.push_back({t, disk});
  ProcessTables tables;
  tables.main_processes = {{100, "game.exe"}};
  tables.child_pids_by_parent = {{100, {101}}};
  tables.child_processes = {{101, "helper.exe"}};
  tables.parent_by_child = {{101, 100}};

  std::string text;
  // Thirty ticks are asked for and one exists, so one line is written.
  ASSERT_TRUE(FormatTickLines(h, tables, 30, true, text));
  EXPECT_EQ(text,
            "\n14:03:07.045 CPU[05,12,00,100 T:29%] NV[37,00,5120M] game.exe[23.4%,31.0%]"
            " MEM[7.9/15.9G 49.7%] DISK[R:0.0MB/s W:1.2MB/s]");
  EXPECT_EQ(CountHighMemoryTicks(h, 30), 0u);

  // GPU monitoring off: no GPU segment and no GPU part, whatever the sequences hold.
  ASSERT_TRUE(FormatTickLines(h, tables, 30, false, text));
  // The same string is passed again and matches in full, so each call replaces the earlier text
  // instead of appending to it.
  EXPECT_EQ(text,
            "\n14:03:07.045 CPU[05,12,00,100 T:29%] game.exe[23.4%] MEM[7.9/15.9G 49.7%]"
            " DISK[R:0.0MB/s W:1.2MB/s]");

  // Large figures keep the point and have no grouping.
  h.memory_history[0].sample = Memory(1234.5, 2048.0, 60.25);
  h.disk_history[0].sample.read_mb_per_s = 12345.67;
  ASSERT_TRUE(FormatTickLines(h, tables, 30, false, text));
  // 1234.5 of 2048 would be 60.3%, so 60.2% shows that the sampled 60.25 is printed. That value is
  // exact in binary, and the tie goes to the even digit.
  EXPECT_NE(text.find(" MEM[1234.5/2048.0G 60.2%] DISK[R:12345.7MB/s W:1.2MB/s]"), std::string::npos) << text;
}

// The total is the mean over all cores, not over the groups' means: 10, 20 and 30 give 20, where
// averaging 10 and 25 would give 17.5. A group without cores prints empty brackets, while an empty
// map prints a dash and a trailing space.
TEST(ReportSegments, Processors) {
  const struct {
    CoreSampleMap cores;
    const char* expected;
  } cases[] = {
      {{{0, Cores({2, 3})}}, " CPU[02,03 T: 2%]"},  // 2.5: ties to even, width 2
      {{{0, Cores({3, 4})}}, " CPU[03,04 T: 4%]"},  // 3.5 goes up to the even 4
      {{{0, Cores({7})}}, " CPU[07 T: 7%]"},
      {{{0, Cores({10})}, {1, Cores({20, 30})}}, " CPU[10,20,30 T:20%]"},  // mean across groups
      {{{1, Cores({100, 100})}}, " CPU[100,100 T:100%]"},
      {{{0, {}}}, " CPU[]"},
      {{}, " CPU[-] "},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatCpuSegment(c.cores), c.expected);
}

TEST(ReportSegments, AdapterTags) {
  const struct {
    const WCHAR* description;
    const char* expected;
  } cases[] = {
      {ZW("NVIDIA GeForce RTX 4090"), " NV[05,03,1024M]"},
      {ZW("AMD Radeon RX 7900"), " AMD[05,03,1024M]"},
      {ZW("Intel(R) UHD Graphics 770"), " IA[05,03,1024M]"},
      {ZW("Microsoft Basic Render Driver"), " GPU[05,03,1024M]"},
      {ZW("AMD chip on an Intel board"), " AMD[05,03,1024M]"},
      {ZW("Intel and NVIDIA and AMD"), " NV[05,03,1024M]"},
      {ZW("nvidia geforce"), " GPU[05,03,1024M]"},  // the search is case-sensitive
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatGpuSegment({{1, Adapter(c.description, 5, 3, 1024)}}), c.expected);
  }
  // Adapters in ascending key order; an empty map gives nothing.
  const AdapterSampleMap two = {{7, Adapter(ZW("Intel Arc"), 100, 12, 0)}, {-3, Adapter(ZW("NVIDIA T4"), 0, 0, 15000)}};
  EXPECT_EQ(FormatGpuSegment(two), " NV[00,00,15000M] IA[100,12,0M]");
  EXPECT_EQ(FormatGpuSegment({}), "");
}

TEST(ReportSegments, Processes) {
  const std::map<std::uint32_t, std::string> mains = {{10, "a.exe"}, {20, "b.exe"}};
  // 11 is a child of 10 and 12 a grandchild (a child of 11).
  const std::map<std::uint32_t, std::vector<std::uint32_t>> children = {{10, {11}}, {11, {12}}};
  const struct {
    const char* name;
    ProcessCpuMap cpu;
    ProcessGpuMap gpu;
    const char* expected;
  } cases[] = {
      {"no percentages", {}, {{10, GpuLoad(5)}}, " Proc[NoData]"},
      {"width four", {{10, 2.0}, {11, 0.5}}, {}, " a.exe[ 2.5%]"},
      {"width is a minimum", {{10, 123.46}}, {}, " a.exe[123.5%]"},
      // Seventy-one digits: longer than the room a field is formatted in first.
      {"a huge figure whole", {{10, 1e70}}, {}, nullptr},
      {"grandchild not added", {{10, 1.0}, {12, 50.0}}, {}, " a.exe[ 1.0%]"},
      {"child alone counts", {{11, 4.0}}, {}, " a.exe[ 4.0%]"},
      {"unsampled main left out", {{20, 3.0}}, {}, " b.exe[ 3.0%]"},
      {"both mains in PID order", {{20, 3.0}, {10, 1.0}}, {}, " a.exe[ 1.0%] b.exe[ 3.0%]"},
      {"GPU summed with children",
       {{10, 1.0}},
       {{10, GpuLoad(40)}, {11, GpuLoad(2)}, {12, GpuLoad(9)}},
       " a.exe[ 1.0%,42.0%]"},
      {"no GPU sample of this family", {{10, 1.0}, {20, 2.0}}, {{20, GpuLoad(7)}}, " a.exe[ 1.0%] b.exe[ 2.0%, 7.0%]"},
      {"only processes of an earlier run", {{99, 5.0}}, {}, ""},
  };
  for (const auto& c : cases) {
    const std::string expected = c.expected != nullptr ? c.expected : fmt::format(" a.exe[{:4.1f}%]", 1e70);
    EXPECT_EQ(FormatProcessSegment(c.cpu, c.gpu, mains, children), expected) << c.name;
  }
  EXPECT_EQ(fmt::format("{:4.1f}", 1e70).size(), 73u);
}

// A window of `ticks` ticks whose entry i carries the time 10:00:00 plus i
// milliseconds, so that each line shows which entry it came from.
SampleHistory Window(std::size_t ticks) {
  // The two GPU sequences stay empty, which the formatter accepts. The four filled below are the
  // ones it requires.
  SampleHistory h;
  for (std::size_t i = 0; i < ticks; ++i) {
    const SYSTEMTIME t = Time(10, 0, 0, static_cast<WORD>(i));
    h.core_history.push_back({t, {{0, Cores({1})}}});
    // An empty map still counts as a tick and prints Proc[NoData].
    h.process_cpu_history.push_back({t, {}});
    h.memory_history.push_back({t, Memory(1.0, 2.0, 50.0)});
    h.disk_history.push_back({t, DiskSample{}});
  }
  return h;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    // Every line starts with its newline rather than ending with one. A failed check is recorded
    // but does not stop the loop, which still moves forward.
    EXPECT_EQ(text[at], '\n');
    // The search starts one past the current newline, or it would find that one again. For
    // "\nab\ncd" it finds 3, giving "ab", then nothing, giving "cd".
    const std::size_t next = text.find('\n', at + 1);
    lines.push_back(text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    at = next == std::string::npos ? text.size() : next;
  }
  return lines;
}

TEST(ReportWindow, CoversTheLastTicks) {
  const struct {
    const char* name;
    std::size_t ticks;
    std::int32_t print_interval_times;
    WORD first_ms;  // entry shown first
    std::size_t lines;
  } cases[] = {
      {"interval lowered from 30 to 10", 30, 10, 20, 10},
      {"interval raised from 10 to 30", 20, 30, 0, 20},
      {"stop after 7 ticks", 7, 30, 0, 7},
      {"full window", 30, 30, 0, 30},
      {"interval of one", 5, 1, 4, 1},
  };
  const ProcessTables tables;
  for (const auto& c : cases) {
    std::string text;
    ASSERT_TRUE(FormatTickLines(Window(c.ticks), tables, c.print_interval_times, false, text)) << c.name;
    const auto lines = Lines(text);
    ASSERT_EQ(lines.size(), c.lines) << c.name;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      EXPECT_EQ(lines[k].substr(0, 12), fmt::format("10:00:00.{:03}", c.first_ms + k)) << c.name;
      EXPECT_EQ(lines[k].substr(12), " CPU[01 T: 1%] Proc[NoData] MEM[1.0/2.0G 50.0%] DISK[R:0.0MB/s W:0.0MB/s]")
          << c.name;
    }
  }
}

TEST(ReportWindow, EmptyRequiredSequenceGivesNoText) {
  using Sequence = void (*)(SampleHistory&);
  // Each function empties one required sequence, and any one of them being empty is enough to
  // refuse the text.
  const Sequence empties[] = {
      [](SampleHistory& h) { h.process_cpu_history.clear(); },
      [](SampleHistory& h) { h.core_history.clear(); },
      [](SampleHistory& h) { h.memory_history.clear(); },
      [](SampleHistory& h) { h.disk_history.clear(); },
  };
  for (const Sequence empty : empties) {
    SampleHistory h = Window(3);
    empty(h);
    // Filled beforehand to show that a refusal also clears the output.
    std::string text = "stale";
    EXPECT_FALSE(FormatTickLines(h, ProcessTables{}, 30, false, text));
    EXPECT_EQ(text, "");
  }
}

TEST(ReportWindow, ShorterSequenceLeavesItsSegmentOut) {
  // A tick whose memory and disk steps did not run: its line has neither.
  SampleHistory h = Window(3);
  h.memory_history.pop_back();
  h.disk_history.pop_back();
  // Here the entry stays and only its sample is empty, so the segment is printed with a dash
  // instead of being left out. Its trailing space explains the two blanks before Proc in the
  // expected line.
  h.core_history[2].sample.clear();
  std::string text;
  ASSERT_TRUE(FormatTickLines(h, ProcessTables{}, 30, false, text));
  const auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "10:00:00.002 CPU[-]  Proc[NoData]");
}

// The limit is exclusive: 85.0 does not count, 85.01 does. The 15 and 16 tick cases check that the
// plain count is returned.
TEST(ReportWindow, CountsHighMemoryTicks) {
  const struct {
    std::size_t high_ticks;
    double load;
    std::uint32_t expected;
  } cases[] = {{16, 90.0, 16}, {15, 90.0, 15}, {30, 85.0, 0}, {30, 85.01, 30}};
  for (const auto& c : cases) {
    SampleHistory h = Window(30);
    // Marks ticks from the newest entry, 29, backwards.
    for (std::size_t i = 0; i < c.high_ticks; ++i) h.memory_history[29 - i].sample.used_percent = c.load;
    EXPECT_EQ(CountHighMemoryTicks(h, 30), c.expected) << c.high_ticks << " at " << c.load;
  }
  // Only covered ticks count: the 20 high ticks before the last 10 do not.
  SampleHistory h = Window(30);
  for (std::size_t i = 0; i < 20; ++i) h.memory_history[i].sample.used_percent = 99.0;
  EXPECT_EQ(CountHighMemoryTicks(h, 10), 0u);
  EXPECT_EQ(CountHighMemoryTicks(h, 30), 20u);
  // A window shorter than the setting: all its ticks are covered.
  h.process_cpu_history.resize(25);
  EXPECT_EQ(CountHighMemoryTicks(h, 30), 20u);
}

}  // namespace
}  // namespace zelkperf
