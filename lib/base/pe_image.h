// A reader of the export table of a Windows module image (PE32+), as the
// loader maps it. Every table entry and name it follows is checked to lie
// inside the image, so a crafted or damaged image gives "not found" rather
// than a read outside it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32_api.h"

namespace zelkbase::utils::win {

class PEImage {
 public:
  // GetExportAddress's answer for an export forwarded to another module.
  static constexpr std::uintptr_t kForwardedExport = 0xFFFFFFFFu;

  // A module mapped by the loader; the image size is taken from its headers.
  explicit PEImage(HMODULE module);
  // An image of size bytes at base (crafted images in tests); the headers'
  // own size is honoured too when it is smaller.
  PEImage(const void* base, std::size_t size);
  virtual ~PEImage() = default;

  // base + rva; nullptr when rva is 0 or there is no image.
  virtual void* RvaToAddress(std::uint32_t rva) const;

  // The address of the 32-bit slot of the export address table that holds the
  // export's relative address (read it with memcpy: it need not be aligned);
  // nullptr when the image has no export directory or does not export name.
  const void* GetExportEntry(const char* name) const;
  // The exported function's address; nullptr when GetExportEntry gives none;
  // the address kForwardedExport when the export's address lies inside the export
  // directory (a forwarder text, not code).
  void* GetExportAddress(const char* name) const;

 private:
  struct ExportDirectory {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
    std::uint32_t number_of_functions = 0;
    std::uint32_t number_of_names = 0;
    std::uint32_t address_of_functions = 0;
    std::uint32_t address_of_names = 0;
    std::uint32_t address_of_name_ordinals = 0;
  };

  // The readable extent: the caller's size and the headers' SizeOfImage.
  std::size_t ImageSize() const;
  bool Contains(std::uint64_t offset, std::uint64_t length, std::size_t image_size) const;
  bool ReadU32(std::uint64_t offset, std::size_t image_size, std::uint32_t& value) const;
  bool ReadU16(std::uint64_t offset, std::size_t image_size, std::uint16_t& value) const;
  bool FindExportDirectory(std::size_t image_size, ExportDirectory& directory) const;
  // <0, 0, >0 as name compares with the NUL-terminated name at name_rva; a
  // name running past the image ends there.
  int CompareName(const char* name, std::uint32_t name_rva, std::size_t image_size) const;
  // The offset of the export's slot in the address table, or false.
  bool FindExportSlot(const char* name, std::size_t image_size, ExportDirectory& directory,
                      std::uint32_t& slot_offset) const;

  const std::uint8_t* base = nullptr;
  std::size_t size_limit = 0;  // 0: only the headers' SizeOfImage bounds the image
};

}  // namespace zelkbase::utils::win
