/*
 * Looks up a named export in a PE32+ image by walking its headers, export directory and name
 * table. Each lookup starts with ImageSize, which validates the headers and yields the bound that
 * all later table reads are checked against; 0 means the image is unusable and the lookup finds
 * nothing. FindExportSlot then searches the names and maps the match through the ordinal table to
 * a slot in the address table. GetExportEntry returns that slot's address, while GetExportAddress
 * reads the slot and resolves it. Nothing is cached, so each lookup parses the image again.
 */
#include "base/pe_image.h"

#include <cstring>

namespace zelkbase::utils::win {

namespace {

// Offsets of the PE32+ fields read here.
constexpr std::uint16_t kDosMagic = 0x5A4D;              // "MZ"
constexpr std::uint32_t kNtSignature = 0x00004550;       // "PE\0\0"
constexpr std::uint16_t kOptionalHeader64Magic = 0x20B;  // PE32+
constexpr std::uint32_t kDosHeaderSize = 64;
constexpr std::uint32_t kDosLfanewOffset = 0x3C;
constexpr std::uint32_t kOptionalHeaderOffset = 24;  // after the signature and the file header
constexpr std::uint32_t kSizeOfOptionalHeaderOffset = 20;
constexpr std::uint32_t kSizeOfImageOffset = kOptionalHeaderOffset + 56;
constexpr std::uint32_t kNumberOfRvaAndSizesOffset = kOptionalHeaderOffset + 108;
constexpr std::uint32_t kExportDataDirectoryOffset = kOptionalHeaderOffset + 112;
// Measured from the start of the optional header, unlike the offsets above, because it is compared
// with that header's own size: 120 bytes reach just past the first data-directory entry.
constexpr std::uint32_t kExportDataDirectoryEnd = 112 + 8;  // within the optional header
// IMAGE_EXPORT_DIRECTORY.
constexpr std::uint32_t kExportDirectorySize = 40;
constexpr std::uint32_t kNumberOfFunctionsOffset = 20;
constexpr std::uint32_t kNumberOfNamesOffset = 24;
constexpr std::uint32_t kAddressOfFunctionsOffset = 28;
constexpr std::uint32_t kAddressOfNamesOffset = 32;
constexpr std::uint32_t kAddressOfNameOrdinalsOffset = 36;

}  // namespace

PEImage::PEImage(HMODULE module) : base(static_cast<const std::uint8_t*>(static_cast<const void*>(module))) {}

PEImage::PEImage(const void* image, std::size_t size)
    : base(static_cast<const std::uint8_t*>(image)), size_limit(size) {
  // A size_limit of 0 means that the caller set no bound, so an empty buffer has to lose its base
  // instead; otherwise its headers would be read without a limit.
  if (size == 0) base = nullptr;
}

void* PEImage::RvaToAddress(std::uint32_t rva) const {
  if (rva == 0 || base == nullptr) return nullptr;
  return const_cast<std::uint8_t*>(base) + rva;
}

// The subtraction runs only once offset is known to be within the image, so neither side can wrap.
// With image_size 100, offset 96 and length 4 fit, while offset 97 and length 4 do not, since only
// 3 bytes remain.
bool PEImage::Contains(std::uint64_t offset, std::uint64_t length, std::size_t image_size) const {
  return offset <= image_size && length <= image_size - offset;
}

// Uses memcpy because a field may lie at an unaligned offset. A refused read leaves value
// untouched.
bool PEImage::ReadU32(std::uint64_t offset, std::size_t image_size, std::uint32_t& value) const {
  if (!Contains(offset, 4, image_size)) return false;
  std::memcpy(&value, base + offset, 4);
  return true;
}

bool PEImage::ReadU16(std::uint64_t offset, std::size_t image_size, std::uint16_t& value) const {
  if (!Contains(offset, 2, image_size)) return false;
  std::memcpy(&value, base + offset, 2);
  return true;
}

std::size_t PEImage::ImageSize() const {
  if (base == nullptr) return 0;
  // The headers are read within the caller's size, or trusted for a module
  // the loader mapped (it has mapped at least them).
  const std::size_t header_limit = size_limit != 0 ? size_limit : static_cast<std::size_t>(UINT32_MAX);
  std::uint16_t magic = 0;
  std::uint32_t lfanew = 0;
  if (!ReadU16(0, header_limit, magic) || magic != kDosMagic) return 0;
  if (!Contains(0, kDosHeaderSize, header_limit) || !ReadU32(kDosLfanewOffset, header_limit, lfanew)) return 0;
  // e_lfanew is signed; a negative value points before the image.
  if (static_cast<std::int32_t>(lfanew) < 0) return 0;
  std::uint32_t signature = 0;
  std::uint16_t optional_magic = 0;
  std::uint16_t optional_size = 0;
  std::uint32_t image_size = 0;
  if (!ReadU32(lfanew, header_limit, signature) || signature != kNtSignature) return 0;
  // The header offset is widened to 64 bits before adding, so the sum cannot wrap to a small
  // offset that would pass Contains.
  if (!ReadU16(std::uint64_t{lfanew} + kSizeOfOptionalHeaderOffset, header_limit, optional_size)) return 0;
  if (!ReadU16(std::uint64_t{lfanew} + kOptionalHeaderOffset, header_limit, optional_magic) ||
      optional_magic != kOptionalHeader64Magic) {
    return 0;
  }
  if (!ReadU32(std::uint64_t{lfanew} + kSizeOfImageOffset, header_limit, image_size)) return 0;
  std::size_t limit = image_size;
  // The smaller bound wins: a SizeOfImage of 0x5000 with a caller's size of 0x3000 gives 0x3000.
  if (size_limit != 0 && size_limit < limit) limit = size_limit;
  // The optional header must hold the export data-directory entry.
  if (optional_size < kExportDataDirectoryEnd ||
      !Contains(std::uint64_t{lfanew} + kExportDataDirectoryOffset, 8, limit)) {
    return 0;
  }
  return limit;
}

// Relies on image_size coming from ImageSize, since the magic and signature are not tested again
// here. On false, directory may be partly filled and must not be used.
bool PEImage::FindExportDirectory(std::size_t image_size, ExportDirectory& directory) const {
  if (image_size == 0) return false;
  std::uint32_t lfanew = 0;
  std::uint32_t rva_count = 0;
  if (!ReadU32(kDosLfanewOffset, image_size, lfanew)) return false;
  // The export entry is the first data directory, so a count of 1 is enough.
  if (!ReadU32(std::uint64_t{lfanew} + kNumberOfRvaAndSizesOffset, image_size, rva_count) || rva_count < 1) {
    return false;
  }
  if (!ReadU32(std::uint64_t{lfanew} + kExportDataDirectoryOffset, image_size, directory.rva) ||
      !ReadU32(std::uint64_t{lfanew} + kExportDataDirectoryOffset + 4, image_size, directory.size)) {
    return false;
  }
  if (directory.rva == 0 || !Contains(directory.rva, kExportDirectorySize, image_size)) return false;
  const std::uint64_t d = directory.rva;
  return ReadU32(d + kNumberOfFunctionsOffset, image_size, directory.number_of_functions) &&
         ReadU32(d + kNumberOfNamesOffset, image_size, directory.number_of_names) &&
         ReadU32(d + kAddressOfFunctionsOffset, image_size, directory.address_of_functions) &&
         ReadU32(d + kAddressOfNamesOffset, image_size, directory.address_of_names) &&
         ReadU32(d + kAddressOfNameOrdinalsOffset, image_size, directory.address_of_name_ordinals);
}

// Bytes compare as unsigned, so those from 0x80 up sort after ASCII. Beyond the image a byte reads
// as 0, which ends the loop even when the stored name has no terminator.
int PEImage::CompareName(const char* name, std::uint32_t name_rva, std::size_t image_size) const {
  for (std::uint64_t i = 0;; ++i) {
    const unsigned char wanted = static_cast<unsigned char>(name[i]);
    const std::uint64_t at = std::uint64_t{name_rva} + i;
    const unsigned char probed = at < image_size ? base[at] : 0;
    if (wanted != probed) return wanted < probed ? -1 : 1;
    if (wanted == 0) return 0;
  }
}

// A binary search, so it needs the name table in ascending byte order, as the PE format
// prescribes.
bool PEImage::FindExportSlot(const char* name, std::size_t image_size, ExportDirectory& directory,
                             std::uint32_t& slot_offset) const {
  if (name == nullptr || !FindExportDirectory(image_size, directory)) return false;
  // The name pointers and ordinals must lie inside the image as a whole.
  if (!Contains(directory.address_of_names, std::uint64_t{directory.number_of_names} * 4, image_size) ||
      !Contains(directory.address_of_name_ordinals, std::uint64_t{directory.number_of_names} * 2, image_size)) {
    return false;
  }
  std::uint32_t low = 0;
  std::uint32_t high = directory.number_of_names;
  while (low < high) {
    // The search covers low up to but not including high. With 5 names the first probe is 2; a
    // later name sets low to 3, and the next probe is 4.
    const std::uint32_t probe = low + (high - low) / 2;
    std::uint32_t name_rva = 0;
    // The result can be ignored here and for the ordinal below: both whole tables were checked
    // before the loop.
    ReadU32(std::uint64_t{directory.address_of_names} + std::uint64_t{probe} * 4, image_size, name_rva);
    const int order = CompareName(name, name_rva, image_size);
    if (order == 0) {
      std::uint16_t ordinal = 0;
      ReadU16(std::uint64_t{directory.address_of_name_ordinals} + std::uint64_t{probe} * 2, image_size, ordinal);
      // The ordinal table's value, not the name's position, indexes the address table, so it needs
      // its own bound.
      if (ordinal >= directory.number_of_functions) return false;
      const std::uint64_t slot = std::uint64_t{directory.address_of_functions} + std::uint64_t{ordinal} * 4;
      if (!Contains(slot, 4, image_size)) return false;
      // The cast loses nothing, because image_size never exceeds the 32-bit SizeOfImage.
      slot_offset = static_cast<std::uint32_t>(slot);
      return true;
    }
    if (order > 0) {
      low = probe + 1;
    } else {
      high = probe;
    }
  }
  return false;
}

// A forwarded export also gets its slot here; only GetExportAddress tells the two apart.
const void* PEImage::GetExportEntry(const char* name) const {
  ExportDirectory directory;
  std::uint32_t slot = 0;
  if (!FindExportSlot(name, ImageSize(), directory, slot)) return nullptr;
  return base + slot;
}

void* PEImage::GetExportAddress(const char* name) const {
  const std::size_t image_size = ImageSize();
  ExportDirectory directory;
  std::uint32_t slot = 0;
  if (!FindExportSlot(name, image_size, directory, slot)) return nullptr;
  std::uint32_t function_rva = 0;
  ReadU32(slot, image_size, function_rva);
  // With a directory at 0x1000 of size 0x200, addresses 0x1000 to 0x11FF count as forwarders and
  // 0x1200 as code. The end is summed in 64 bits so that it cannot wrap.
  if (function_rva >= directory.rva && std::uint64_t{function_rva} < std::uint64_t{directory.rva} + directory.size) {
    return reinterpret_cast<void*>(kForwardedExport);
  }
  // The code itself is not read here, so its address need not lie in the
  // bytes checked above.
  return RvaToAddress(function_rva);
}

}  // namespace zelkbase::utils::win
