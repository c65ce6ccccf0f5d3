#include "report/report.h"

namespace zelkperf {
// Not built yet.
std::string FormatCpuSegment(const CoreSampleMap&) { return std::string(); }
std::string FormatGpuSegment(const AdapterSampleMap&) { return std::string(); }
std::string FormatProcessSegment(const ProcessCpuMap&, const ProcessGpuMap&,
                                 const std::map<std::uint32_t, std::string>&,
                                 const std::map<std::uint32_t, std::vector<std::uint32_t>>&) {
  return std::string();
}
bool FormatTickLines(const SampleHistory&, const ProcessTables&, std::int32_t, bool, std::string&,
                     std::uint32_t&) {
  return false;
}
}  // namespace zelkperf
