#include "platform/linux/sources/drm/text.h"

#include <algorithm>
#include <cstring>

#include "platform/linux/toolkit/text_scan.h"

namespace zelkplat::linux_layer::internal {
namespace {

// A decimal number followed by an optional unit. Memory units scale to bytes;
// "ns" and no unit leave the number as it is. False without digits or with a
// unit we do not know (a later kernel's, to be left out rather than misread).
bool ReadValue(const char* p, const char* end, std::uint64_t& out) {
  while (p < end && IsSpace(*p)) ++p;
  std::uint64_t v = 0;
  if (p >= end || !IsDigit(*p) || !ParseU64(p, end, v)) return false;
  while (p < end && IsBlank(*p)) ++p;
  const char* unit = p;
  while (p < end && !IsSpace(*p)) ++p;
  const std::size_t n = static_cast<std::size_t>(p - unit);
  unsigned shift = 0;
  if (n == 0 || Equals(unit, n, "ns")) {
    shift = 0;
  } else if (Equals(unit, n, "KiB") || Equals(unit, n, "kB")) {
    shift = 10;
  } else if (Equals(unit, n, "MiB")) {
    shift = 20;
  } else if (Equals(unit, n, "GiB")) {
    shift = 30;
  } else {
    return false;
  }
  if (v > (UINT64_MAX >> shift)) return false;  // bytes beyond 64 bits
  out = v << shift;
  return true;
}

// "vram", "vram0", "local0": device-local memory regions (amdgpu, xe, i915).
bool IsLocalRegion(const char* s, std::size_t n) {
  std::size_t k = 0;
  if (StartsWith(s, n, "vram", k) || StartsWith(s, n, "local", k)) {
    for (std::size_t i = k; i < n; ++i) {
      if (!IsDigit(s[i])) return false;
    }
    return true;
  }
  return false;
}

bool IsGttRegion(const char* s, std::size_t n) { return Equals(s, n, "gtt"); }

FdinfoEngine* EngineSlot(Fdinfo& info, const char* name, std::size_t length) {
  const int found = FindEngine(info, name, length);
  if (found >= 0) return &info.engines[found];
  if (info.engine_count == kMaxFdinfoEngines) return nullptr;
  FdinfoEngine& e = info.engines[info.engine_count++];
  e = FdinfoEngine{};
  e.name = name;
  e.name_length = length;
  return &e;
}

// Sums of one memory class over its regions, kept apart by kind of key until
// the whole file is read, since the preferred kind may come last.
enum class MemoryKey : std::uint8_t { kTotal, kResident, kLegacy, kShared };

struct MemoryTally {
  bool has_total = false, has_resident = false, has_legacy = false;
  std::uint64_t total = 0, resident = 0, legacy = 0, shared = 0;

  void Add(MemoryKey kind, std::uint64_t bytes) {
    switch (kind) {
      case MemoryKey::kTotal:
        has_total = true;
        total += bytes;
        break;
      case MemoryKey::kResident:
        has_resident = true;
        resident += bytes;
        break;
      case MemoryKey::kLegacy:
        has_legacy = true;
        legacy += bytes;
        break;
      case MemoryKey::kShared: shared += bytes; break;
    }
  }
  // drm-shared- is a part of drm-total- (the buffers other clients also
  // hold); with only a resident or legacy figure there is no part to name.
  bool Pick(std::uint64_t& out, std::uint64_t& out_shared) const {
    out_shared = 0;
    if (has_total) {
      out = total;
      out_shared = std::min(shared, total);
    } else if (has_resident) {
      out = resident;
    } else if (has_legacy) {
      out = legacy;
    } else {
      return false;
    }
    return true;
  }
};

// An engine key after "drm-": engine-capacity-<e>, engine-<e> (ns),
// total-cycles-<e>, cycles-<e>. False when the key is none of them.
bool ParseEngineKey(const char* rest, std::size_t rest_length, const char* value, const char* value_end, Fdinfo& out) {
  std::size_t k = 0;
  std::uint64_t number = 0;
  if (StartsWith(rest, rest_length, "engine-capacity-", k)) {
    if (ReadValue(value, value_end, number) && number > 0 && number <= 0xFFFFFFFFu) {
      if (FdinfoEngine* e = EngineSlot(out, rest + k, rest_length - k))
        e->capacity = static_cast<std::uint32_t>(number);
    }
  } else if (StartsWith(rest, rest_length, "engine-", k)) {
    if (ReadValue(value, value_end, number)) {
      if (FdinfoEngine* e = EngineSlot(out, rest + k, rest_length - k)) {
        e->has_ns = true;
        e->busy_ns += number;  // amdgpu prints "dec" once per IP
      }
    }
  } else if (StartsWith(rest, rest_length, "total-cycles-", k)) {
    if (ReadValue(value, value_end, number)) {
      if (FdinfoEngine* e = EngineSlot(out, rest + k, rest_length - k)) {
        e->has_total_cycles = true;
        e->total_cycles = number;
      }
    }
  } else if (StartsWith(rest, rest_length, "cycles-", k)) {
    if (ReadValue(value, value_end, number)) {
      if (FdinfoEngine* e = EngineSlot(out, rest + k, rest_length - k)) {
        e->has_cycles = true;
        e->cycles += number;
      }
    }
  } else {
    return false;
  }
  return true;
}

// A memory key after "drm-": total-<region>, shared-<region>,
// resident-<region>, amdgpu's older memory-<region>. Other keys (active-,
// purgeable-) and other regions are left out.
void ParseMemoryKey(const char* rest, std::size_t rest_length, const char* value, const char* value_end,
                    MemoryTally& local, MemoryTally& gtt) {
  static const struct {
    const char* prefix;
    MemoryKey kind;
  } kKeys[] = {{"total-", MemoryKey::kTotal},
               {"shared-", MemoryKey::kShared},
               {"resident-", MemoryKey::kResident},
               {"memory-", MemoryKey::kLegacy}};
  for (const auto& key : kKeys) {
    std::size_t k = 0;
    if (!StartsWith(rest, rest_length, key.prefix, k)) continue;
    std::uint64_t number = 0;
    if (!ReadValue(value, value_end, number)) return;
    const char* region = rest + k;
    const std::size_t region_length = rest_length - k;
    if (IsLocalRegion(region, region_length)) {
      local.Add(key.kind, number);
    } else if (IsGttRegion(region, region_length)) {
      gtt.Add(key.kind, number);
    }
    return;
  }
}

// amdgpu's ring names before drm-usage-stats, as its fdinfo prints them
// followed by the ring's instance ("gfx0", "compute1", "enc_10"): the longer
// name first, so that "enc_10" is ring 0 of enc_1.
const char* const kLegacyAmdgpuRings[] = {"gfx", "compute", "dma", "dec", "enc_1", "enc", "jpeg"};

// "<ring><instance>: <whole>[.<hundredths>]%". The driver prints the
// hundredths with %d, without a leading zero: "70.5%" is 70.05 percent.
bool ParseLegacyRing(const char* key, std::size_t key_length, const char* value, const char* value_end, Fdinfo& out) {
  const char* ring = nullptr;
  for (const char* name : kLegacyAmdgpuRings) {
    std::size_t k = 0;
    if (!StartsWith(key, key_length, name, k) || k == key_length) continue;
    bool digits = true;
    for (std::size_t i = k; i < key_length; ++i) digits = digits && IsDigit(key[i]);
    if (digits) {
      ring = name;
      break;
    }
  }
  if (ring == nullptr) return false;
  const char* p = value;
  std::uint32_t whole = 0, hundredths = 0;
  if (p >= value_end || !IsDigit(*p) || !ParseU32(p, value_end, whole) || whole > 100) return true;
  if (p < value_end && *p == '.') {
    ++p;
    const char* digits = p;
    if (p >= value_end || !IsDigit(*p) || !ParseU32(p, value_end, hundredths) || p - digits > 2) return true;
  }
  if (p >= value_end || *p != '%') return true;
  const std::uint32_t share = std::min<std::uint32_t>(whole * 100 + hundredths, 10000);
  if (FdinfoEngine* e = EngineSlot(out, ring, std::strlen(ring))) {
    e->has_percent = true;
    e->percent_hundredths = std::max(e->percent_hundredths, share);  // the busiest ring of the kind
  }
  return true;
}

}  // namespace

bool ParsePciAddress(const char* text, std::size_t length, PciAddress& out) {
  const char* p = text;
  const char* end = text + length;
  PciAddress a;
  if (!ParseHexDigits(p, end, 8, a.domain) || p >= end || *p++ != ':') return false;
  if (!ParseHexDigits(p, end, 2, a.bus) || p >= end || *p++ != ':') return false;
  if (!ParseHexDigits(p, end, 2, a.device) || p >= end || *p++ != '.') return false;
  if (!ParseHexDigits(p, end, 1, a.function)) return false;
  while (p < end && IsSpace(*p)) ++p;
  if (p != end || a.device > 31 || a.function > 7) return false;
  out = a;
  return true;
}

int FindEngine(const Fdinfo& info, const char* name, std::size_t length) {
  for (std::size_t i = 0; i < info.engine_count; ++i) {
    const FdinfoEngine& e = info.engines[i];
    if (e.name_length == length && std::memcmp(e.name, name, length) == 0) return static_cast<int>(i);
  }
  return -1;
}

void ParseFdinfo(const char* text, std::size_t length, Fdinfo& out) {
  out = Fdinfo{};
  MemoryTally local, gtt;
  bool legacy_pdev = false, has_pasid = false;
  std::uint64_t pasid = 0;

  const char* p = text;
  const char* end = text + length;
  while (p < end) {
    const char* line = p;
    const char* line_end = TakeLine(p, end);

    const char* colon = static_cast<const char*>(std::memchr(line, ':', static_cast<std::size_t>(line_end - line)));
    if (colon == nullptr) continue;
    const char* key = line;
    const std::size_t key_length = static_cast<std::size_t>(colon - line);
    const char* value = colon + 1;
    while (value < line_end && IsSpace(*value)) ++value;
    const char* value_end = line_end;
    while (value_end > value && IsSpace(value_end[-1])) --value_end;
    const std::size_t value_length = static_cast<std::size_t>(value_end - value);

    std::size_t k = 0;
    if (!StartsWith(key, key_length, "drm-", k)) {
      // amdgpu's keys of kernels 5.14 to 5.18 ("pasid" stays in later ones).
      if (Equals(key, key_length, "pdev")) {
        legacy_pdev = ParsePciAddress(value, value_length, out.pdev);
      } else if (Equals(key, key_length, "pasid")) {
        has_pasid = ReadValue(value, value_end, pasid);
      } else if (Equals(key, key_length, "vram mem") || Equals(key, key_length, "gtt mem")) {
        std::uint64_t bytes = 0;
        if (ReadValue(value, value_end, bytes)) (key[0] == 'v' ? local : gtt).Add(MemoryKey::kLegacy, bytes);
      } else {
        ParseLegacyRing(key, key_length, value, value_end, out);
      }
      continue;
    }
    const char* rest = key + k;
    const std::size_t rest_length = key_length - k;

    if (Equals(rest, rest_length, "driver")) {
      if (value_length > 0) {
        out.driver = value;
        out.driver_length = value_length;
      }
    } else if (Equals(rest, rest_length, "pdev")) {
      out.has_pdev = ParsePciAddress(value, value_length, out.pdev);
    } else if (Equals(rest, rest_length, "client-id")) {
      out.has_client_id = ReadValue(value, value_end, out.client_id);
    } else if (!ParseEngineKey(rest, rest_length, value, value_end, out)) {
      ParseMemoryKey(rest, rest_length, value, value_end, local, gtt);
    }
  }
  if (out.driver == nullptr && legacy_pdev) {
    static const char kAmdgpu[] = "amdgpu";
    out.driver = kAmdgpu;
    out.driver_length = sizeof(kAmdgpu) - 1;
    out.has_pdev = true;
    // No drm-client-id yet: the pasid names the file's GPU address space,
    // one per open, so two descriptors of one open count once.
    if (!out.has_client_id && has_pasid) {
      out.has_client_id = true;
      out.client_id = pasid;
    }
  }
  out.has_local_memory = local.Pick(out.local_memory_bytes, out.local_shared_bytes);
  out.has_gtt_memory = gtt.Pick(out.gtt_memory_bytes, out.gtt_shared_bytes);
}

const char* UeventValue(const char* text, std::size_t length, const char* key, std::size_t& value_length) {
  const std::size_t key_length = std::strlen(key);
  const char* p = text;
  const char* end = text + length;
  while (p < end) {
    const char* line = p;
    const char* line_end = TakeLine(p, end);
    if (static_cast<std::size_t>(line_end - line) > key_length && std::memcmp(line, key, key_length) == 0 &&
        line[key_length] == '=') {
      const char* value = line + key_length + 1;
      const char* value_end = line_end;
      while (value_end > value && IsSpace(value_end[-1])) --value_end;
      value_length = static_cast<std::size_t>(value_end - value);
      return value;
    }
  }
  value_length = 0;
  return nullptr;
}

bool ParseDpmClock(const char* text, std::size_t length, std::uint32_t& current_mhz, std::uint32_t& max_mhz) {
  const char* p = text;
  const char* end = text + length;
  bool any_level = false, marked = false;
  std::uint32_t highest = 0, current = 0;
  while (p < end) {
    const char* line = p;
    const char* line_end = TakeLine(p, end);
    // "<label>: <mhz>Mhz[ *]", where the label is a level number, or one
    // letter for a clock outside the levels ("S" below the lowest, in deep
    // sleep; "F" on a fine-grained table).
    const char* q = line;
    while (q < line_end && IsDigit(*q)) ++q;
    const bool numbered = q > line;
    if (!numbered && q < line_end && ((*q >= 'A' && *q <= 'Z') || (*q >= 'a' && *q <= 'z'))) ++q;
    if (q == line || q >= line_end || *q != ':') continue;
    ++q;
    while (q < line_end && IsSpace(*q)) ++q;
    if (q >= line_end || !IsDigit(*q)) continue;
    std::uint32_t v = 0;
    if (!ParseU32(q, line_end, v)) continue;
    if (numbered) {
      any_level = true;
      if (v > highest) highest = v;
    }
    if (std::memchr(q, '*', static_cast<std::size_t>(line_end - q)) != nullptr) {
      marked = true;
      current = v;
    }
  }
  if (!any_level || !marked) return false;
  current_mhz = current;
  max_mhz = highest;
  return true;
}

}  // namespace zelkplat::linux_layer::internal
