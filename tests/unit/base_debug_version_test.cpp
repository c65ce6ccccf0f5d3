// The base library's debug-output log and its collector sink, the version
// classes, and the export reader on crafted images.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "base/debug_log.h"
#include "base/os_version.h"
#include "base/pe_image.h"
#include "base/text.h"
#include "zelkperf_collect/core/debug_output.h"
#include "zelkperf_collect/log/collector_log.h"
#include "message_capture.h"

namespace {

using namespace zelkbase::utils;
using zelkbase::utils::win::PEImage;

// Checks four parts of the base library: filtering and formatting in a DebugLog, its output into a
// CollectorLog, the mapping of version numbers to classes, and export lookup in a PE image held in
// memory. The plain log tests give a local DebugLog a sink whose context is a Received; Receive
// appends to both vectors per call, so levels[i] and texts[i] belong to one message. The
// DebugOutput test uses the process-wide log and the shared MessageCapture instead, and so has to
// leave both as it found them. The image tests look names up through a PEImage that points into
// the bytes of a CraftedImage, which must outlive it.
struct Received {
  std::vector<std::uint32_t> levels;
  std::vector<WString> texts;
};

// The context is the pointer stored in the DebugLogSink. The text is copied, so a message can
// still be compared after the call has returned.
void Receive(void* context, std::uint32_t level, const WCHAR* text) {
  auto* received = static_cast<Received*>(context);
  received->levels.push_back(level);
  received->texts.emplace_back(text, WideLength(text));
}

TEST(DebugLog, WithoutSinkNothingIsEnabled) {
  DebugLog log;
  EXPECT_EQ(log.GetMaxLevel(), 3u);
  // The threshold of 3 alone would let an error through; without a sink IsEnabled is false all the
  // same.
  EXPECT_FALSE(log.IsEnabled(kDebugLogError));
  log.Log(kDebugLogError, "dropped %d", 1);  // no sink: a no-op
  EXPECT_FALSE(GetDebugLog().IsEnabled(kDebugLogError)) << "the process-wide log starts without a sink";
}

TEST(DebugLog, ThresholdDecidesWhatReachesTheSink) {
  DebugLog log;
  Received received;
  const DebugLogSink sink{&Receive, &received};
  log.SetSink(&sink);
  // Levels 1 to 3 pass the initial threshold of 3 and level 4 does not, so texts[2] is the last of
  // three messages.
  for (std::uint32_t level = 1; level <= 4; ++level) log.Log(level, "level %u", static_cast<unsigned>(level));
  EXPECT_EQ(received.levels, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(received.texts[2], AnsiToWide("level 3"));
  log.SetMaxLevel(4);
  EXPECT_TRUE(log.IsEnabled(kDebugLogDebug));
  // In a wide format, %s still takes a narrow string.
  log.Log(kDebugLogDebug, ZW("wide %d, %s"), 7, "narrow");
  EXPECT_EQ(received.texts.back(), AnsiToWide("wide 7, narrow"));
  log.SetMaxLevel(1);
  log.Log(kDebugLogWarning, "dropped");
  // The warning lies above the threshold of 1, so the count stays at four: three from the loop and
  // the wide debug message.
  EXPECT_EQ(received.levels.size(), 4u);
}

TEST(DebugLog, LongMessagesAreCutAndTextIsConverted) {
  DebugLog log;
  Received received;
  const DebugLogSink sink{&Receive, &received};
  log.SetSink(&sink);
  const std::string long_text(6000, 'x');
  log.Log(kDebugLogError, "%s", long_text.c_str());
  log.Log(kDebugLogError, ZW("%s"), long_text.c_str());
  ASSERT_EQ(received.texts.size(), 2u);
  // Of the 6000 characters 4095 reach the sink, for a narrow format and a wide one alike.
  EXPECT_EQ(received.texts[0], WString(4095, WCHAR('x')));
  EXPECT_EQ(received.texts[1], WString(4095, WCHAR('x')));
  // Characters outside ASCII come through the system code page conversion.
  log.Log(kDebugLogError, "caf\xc3\xa9 %s", "\xe2\x82\xac");
  // The non-ASCII bytes stand both in the format and in the argument, and the whole must equal a
  // single AnsiToWide conversion of the joined text.
  EXPECT_EQ(received.texts[2], AnsiToWide("caf\xc3\xa9 \xe2\x82\xac"));
}

TEST(DebugOutput, LevelFromTheVariable) {
  const struct {
    const char* value;
    std::uint32_t level;
  } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"1", 1}, {"4", 4}, {"5", 0}, {"12", 0}, {"3 ", 0}, {"debug", 0}};
  // Just the one-character values 1 to 4 count in these cases; "12" and "3 " have a character too
  // many and give 0, like an unset variable. A null value is printed as "unset", since a null char
  // pointer must not be streamed.
  for (const auto& c : cases) EXPECT_EQ(zelkperf::ParseDebugLevel(c.value), c.level) << (c.value ? c.value : "unset");
}

TEST(DebugOutput, WritesIntoTheCollectorLogWithThePrefixUntilRemoved) {
  zelktest::MessageCapture::Get().Clear();
  zelkperf::CollectorLog log;
  log.SetCallback(&zelktest::MessageCapture::Callback);
  // Read before Install, so that the check after Remove shows the threshold put back and not
  // merely the sink gone.
  const std::uint32_t before = GetDebugLog().GetMaxLevel();
  {
    zelkperf::DebugOutput output;
    output.Install(log, 0);  // no level: nothing installed
    EXPECT_FALSE(output.installed());
    output.Install(log, kDebugLogWarning);
    ASSERT_TRUE(output.installed());
    GetDebugLog().Log(kDebugLogError, "failed to GetAdapterInformation");
    GetDebugLog().Log(kDebugLogWarning, "ZBNtGdiDdDDIQueryStatistics node failed, status: 0x%x", 0xc0000022u);
    GetDebugLog().Log(kDebugLogInfo, "interface not implement");
    output.Remove();
    EXPECT_EQ(GetDebugLog().GetSink(), nullptr);
    EXPECT_EQ(GetDebugLog().GetMaxLevel(), before);
    GetDebugLog().Log(kDebugLogError, "after removal");
  }
  const auto messages = zelktest::MessageCapture::Get().Messages();
  // Four lines were logged: the info line lies above the warning level and the last error came
  // after Remove, which leaves two.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(zelktest::Body(messages[0]), "failed to GetAdapterInformation");
  EXPECT_EQ(zelktest::Body(messages[1]), "ZBNtGdiDdDDIQueryStatistics node failed, status: 0xc0000022");
  // The leading bracket shows that the line went through the CollectorLog and got its prefix.
  EXPECT_EQ(messages[0].rfind("[", 0), 0u);
  zelktest::MessageCapture::Get().Clear();
}

TEST(OsVersion, ClassesByMajorAndMinor) {
  const struct {
    std::uint32_t major, minor;
    std::int32_t version_class;
  } cases[] = {{0, 0, 0}, {4, 9, 0}, {5, 0, 0}, {5, 1, 1}, {5, 2, 2}, {5, 7, 2},  {6, 0, 3},
               {6, 1, 4}, {6, 2, 5}, {6, 3, 6}, {6, 9, 6}, {7, 0, 7}, {10, 0, 7}, {11, 5, 7}};
  for (const auto& c : cases) {
    EXPECT_EQ(zelkbase::utils::win::OsVersionClassFor(c.major, c.minor), c.version_class) << c.major << "." << c.minor;
  }
}

TEST(OsVersion, OneRecordForConcurrentFirstCalls) {
  std::vector<const zelkbase::utils::win::OsVersionInfo*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own element of a vector that is no longer resized, so no lock is
    // needed; the index is captured by value because the loop goes on changing it.
    threads.emplace_back([&seen, i] { seen[i] = &zelkbase::utils::win::GetOsVersionInfo(); });
  }
  for (auto& t : threads) t.join();
  // Addresses are compared, not contents: a second record with equal numbers would fail.
  for (const auto* record : seen) EXPECT_EQ(record, seen[0]);
  const auto& info = *seen[0];
  EXPECT_EQ(info.version_class, zelkbase::utils::win::OsVersionClassFor(info.major_version, info.minor_version));
  EXPECT_EQ(zelkbase::utils::win::GetOsVersionClass(), info.version_class);
}

// A PE32+ image with four named exports, laid out in exactly kImageSize bytes
// so that a read past the end is a read outside the allocation.
class CraftedImage {
 public:
  static constexpr std::uint32_t kImageSize = 0x400;
  static constexpr std::uint32_t kLfanew = 0x40;
  static constexpr std::uint32_t kDirectory = 0x200;
  // The directory covers 0x200 to 0x2FF and holds the three tables, the names and the forward
  // text. An export address within this range denotes a forward, so code addresses must stay
  // outside it.
  static constexpr std::uint32_t kDirectorySize = 0x100;
  static constexpr std::uint32_t kFunctions = 0x240;
  static constexpr std::uint32_t kNames = 0x260;
  static constexpr std::uint32_t kOrdinals = 0x280;

  CraftedImage() : bytes(kImageSize, 0) {
    Put16(0, 0x5A4D);
    Put32(0x3C, kLfanew);
    Put32(kLfanew, 0x00004550);
    Put16(kLfanew + 20, 240);           // SizeOfOptionalHeader
    Put16(kLfanew + 24, 0x20B);         // PE32+
    Put32(kLfanew + 24 + 56, 0x10000);  // SizeOfImage: the code lies beyond these bytes
    Put32(kLfanew + 24 + 108, 16);      // NumberOfRvaAndSizes
    Put32(kLfanew + 24 + 112, kDirectory);
    Put32(kLfanew + 24 + 116, kDirectorySize);
    Put32(kDirectory + 20, 4);  // NumberOfFunctions
    Put32(kDirectory + 24, 4);  // NumberOfNames
    Put32(kDirectory + 28, kFunctions);
    Put32(kDirectory + 32, kNames);
    Put32(kDirectory + 36, kOrdinals);
    const char* names[] = {"Alpha", "Gamma", "RtlGetVersion", "Zeta"};
    std::uint32_t at = 0x2A0;
    for (std::uint32_t i = 0; i < 4; ++i) {
      Put32(kNames + 4 * i, at);
      std::memcpy(&bytes[at], names[i], std::strlen(names[i]) + 1);
      at += static_cast<std::uint32_t>(std::strlen(names[i]) + 1);
      Put16(kOrdinals + 2 * i, static_cast<std::uint16_t>(3 - i));  // ordinals in reverse
      Put32(kFunctions + 4 * (3 - i), 0x1000 + 0x10 * i);
    }
    // Gamma is forwarded: its address is a text inside the export directory.
    const char forward[] = "OTHER.Gamma";
    std::memcpy(&bytes[0x2F0], forward, sizeof(forward));
    Put32(kFunctions + 4 * 2, 0x2F0);
  }

  void Put16(std::uint32_t at, std::uint16_t v) { std::memcpy(&bytes[at], &v, 2); }
  void Put32(std::uint32_t at, std::uint32_t v) { std::memcpy(&bytes[at], &v, 4); }
  // The byte count goes along because the header claims 0x10000 bytes while only 0x400 are there
  // to read.
  PEImage Image() const { return PEImage(bytes.data(), bytes.size()); }
  const std::uint8_t* Base() const { return bytes.data(); }

  std::vector<std::uint8_t> bytes;
};

TEST(PEImage, FindsFirstAndLastNamesAndNothingBetween) {
  const CraftedImage crafted;
  const PEImage image = crafted.Image();
  const struct {
    const char* name;
    std::uint32_t ordinal;  // UINT32_MAX: not exported
    std::uintptr_t rva;
  } cases[] = {{"Alpha", 3, 0x1000},    {"Zeta", 0, 0x1030},      {"RtlGetVersion", 1, 0x1020},
               {"Beta", UINT32_MAX, 0}, {"A", UINT32_MAX, 0},     {"Zz", UINT32_MAX, 0},
               {"", UINT32_MAX, 0},     {"alpha", UINT32_MAX, 0}, {"Alphabet", UINT32_MAX, 0}};
  for (const auto& c : cases) {
    const void* entry = image.GetExportEntry(c.name);
    void* address = image.GetExportAddress(c.name);
    if (c.ordinal == UINT32_MAX) {
      EXPECT_EQ(entry, nullptr) << c.name;
      EXPECT_EQ(address, nullptr) << c.name;
    } else {
      EXPECT_EQ(entry, crafted.Base() + CraftedImage::kFunctions + 4 * c.ordinal) << c.name;
      EXPECT_EQ(address, crafted.Base() + c.rva) << c.name;
    }
  }
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(image.GetExportAddress("Gamma")), PEImage::kForwardedExport);
  EXPECT_NE(image.GetExportEntry("Gamma"), nullptr);
  EXPECT_EQ(image.RvaToAddress(0), nullptr);
  EXPECT_EQ(image.RvaToAddress(0x10), crafted.Base() + 0x10);
  EXPECT_EQ(PEImage(static_cast<HMODULE>(nullptr)).GetExportAddress("Alpha"), nullptr);
}

TEST(PEImage, OffsetsOutsideTheImageFindNothingAndReadNothingOutside) {
  // Each row breaks one field of an otherwise good image, so a failure points to one check. Some
  // values lie just inside the bytes: with the name table at 0x3FC the first entry fits and the
  // second would start at 0x400.
  const struct {
    const char* name;
    std::uint32_t at;
    std::uint32_t value;
    bool sixteen_bits;
  } cases[] = {
      {"no DOS magic", 0, 0x1234, true},
      {"e_lfanew past the end", 0x3C, 0x3FE, false},
      {"e_lfanew negative", 0x3C, 0x80000000u, false},
      {"no PE signature", CraftedImage::kLfanew, 0x1234, false},
      {"32-bit optional header", CraftedImage::kLfanew + 24, 0x10B, true},
      {"no data directories", CraftedImage::kLfanew + 24 + 108, 0, false},
      {"optional header too short", CraftedImage::kLfanew + 20, 100, true},
      {"headers' image size ends before the directory", CraftedImage::kLfanew + 24 + 56, 0x210, false},
      {"directory past the end", CraftedImage::kLfanew + 24 + 112, 0x3F0, false},
      {"directory far away", CraftedImage::kLfanew + 24 + 112, 0xFFFFFFF0u, false},
      {"name table past the end", CraftedImage::kDirectory + 32, 0x3FC, false},
      {"huge name count", CraftedImage::kDirectory + 24, 0x40000000u, false},
      {"ordinal table past the end", CraftedImage::kDirectory + 36, 0x3FE, false},
      {"function table past the end", CraftedImage::kDirectory + 28, 0x3FE, false},
      {"function count below the ordinal", CraftedImage::kDirectory + 20, 1, false},
  };
  for (const auto& c : cases) {
    CraftedImage crafted;
    if (c.sixteen_bits) {
      crafted.Put16(c.at, static_cast<std::uint16_t>(c.value));
    } else {
      crafted.Put32(c.at, c.value);
    }
    const PEImage image = crafted.Image();
    EXPECT_EQ(image.GetExportEntry("Alpha"), nullptr) << c.name;
    EXPECT_EQ(image.GetExportAddress("Alpha"), nullptr) << c.name;
  }
  // A name pointer past the end, or to a name that runs to the end of the
  // image without its NUL: the search still ends, inside the bytes.
  CraftedImage crafted;
  crafted.Put32(CraftedImage::kNames + 4, 0xFFFFFF00u);
  // Sixteen letters fill 0x3F0 to 0x3FF, so the name runs up to the last byte with no NUL after
  // it.
  std::memset(&crafted.bytes[0x3F0], 'R', 0x10);
  crafted.Put32(CraftedImage::kNames + 8, 0x3F0);
  const PEImage image = crafted.Image();
  EXPECT_EQ(image.GetExportEntry("Gamma"), nullptr);
  EXPECT_EQ(image.GetExportEntry("RtlGetVersion"), nullptr);
  // Zeta must still be found although the two names before it in the table cannot be read as
  // proper names.
  EXPECT_NE(image.GetExportEntry("Zeta"), nullptr);
  // Twenty letters against the sixteen in the image: a comparison without a limit would match them
  // all and read on past the end.
  EXPECT_EQ(image.GetExportEntry("RRRRRRRRRRRRRRRRRRRR"), nullptr);
}

}  // namespace
