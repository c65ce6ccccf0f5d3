// Writes the export-table target's seed: a 4 KiB PE32+ image with no
// sections (DOS header, NT headers, an export directory naming ntdll.dll with
// one export, RtlGetVersion), the shape the Linux layer places in memory.
// Made at build time, so that the sources carry no Windows binary.
//   seed_ntdll_image OUTPUT_FILE
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct Field {
  std::uint32_t offset;
  std::uint32_t size;  // 2 or 4 bytes, little-endian
  std::uint32_t value;
};

constexpr std::uint32_t kImageSize = 4096;
constexpr std::uint32_t kNtHeaders = 0x80;
constexpr std::uint32_t kFileHeader = kNtHeaders + 4;
constexpr std::uint32_t kOptionalHeader = kFileHeader + 20;
constexpr std::uint32_t kExportDirectory = 0x200;
constexpr std::uint32_t kExportEnd = 0x280;
constexpr std::uint32_t kFunctions = 0x240;
constexpr std::uint32_t kNames = 0x248;
constexpr std::uint32_t kOrdinals = 0x250;
constexpr std::uint32_t kName = 0x260;
constexpr std::uint32_t kDll = 0x270;

constexpr Field kFields[] = {
    {0x00, 2, 0x5A4D},                             // "MZ"
    {0x3C, 4, kNtHeaders},                         // e_lfanew
    {kNtHeaders, 4, 0x00004550},                   // "PE\0\0"
    {kFileHeader + 0, 2, 0x8664},                  // Machine: x64
    {kFileHeader + 16, 2, 240},                    // SizeOfOptionalHeader
    {kFileHeader + 18, 2, 0x2022},                 // executable, large-address aware, DLL
    {kOptionalHeader + 0, 2, 0x020B},              // PE32+
    {kOptionalHeader + 56, 4, kImageSize},         // SizeOfImage
    {kOptionalHeader + 60, 4, kExportDirectory},   // SizeOfHeaders
    {kOptionalHeader + 108, 4, 16},                // NumberOfRvaAndSizes
    {kOptionalHeader + 112, 4, kExportDirectory},  // export directory
    {kOptionalHeader + 116, 4, kExportEnd - kExportDirectory},
    {kExportDirectory + 12, 4, kDll},        // Name
    {kExportDirectory + 16, 4, 1},           // Base
    {kExportDirectory + 20, 4, 1},           // NumberOfFunctions
    {kExportDirectory + 24, 4, 1},           // NumberOfNames
    {kExportDirectory + 28, 4, kFunctions},  // AddressOfFunctions
    {kExportDirectory + 32, 4, kNames},      // AddressOfNames
    {kExportDirectory + 36, 4, kOrdinals},   // AddressOfNameOrdinals
    {kFunctions, 4, 0x01000E80},             // RtlGetVersion: outside the image, as in memory
    {kNames, 4, kName},
    {kOrdinals, 2, 0},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seed_ntdll_image OUTPUT_FILE\n");
    return 2;
  }
  std::vector<unsigned char> image(kImageSize, 0);
  for (const Field& f : kFields) {
    for (std::uint32_t i = 0; i < f.size; ++i) image[f.offset + i] = static_cast<unsigned char>(f.value >> (8 * i));
  }
  std::memcpy(&image[kName], "RtlGetVersion", sizeof("RtlGetVersion"));
  std::memcpy(&image[kDll], "ntdll.dll", sizeof("ntdll.dll"));
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const bool written = std::fwrite(image.data(), 1, image.size(), out) == image.size();
  if (std::fclose(out) != 0 || !written) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
