/*
 * Turns sampled figures into the compact text of the log. FormatTickLines drives most of it: for
 * each tick of the window it writes the time, then the CPU, GPU, process, memory and disk
 * segments, all appended to one string. The tick number is an index shared by the separate
 * histories, with the process CPU history setting the range and the others checked against their
 * own length. CountHighMemoryTicks uses the same window through CoveredTicks, so its count matches
 * the lines shown. The public segment functions give the same segments on their own, and the drive
 * line stands apart from the histories.
 */
#include "zelkperf_collect/report/report.h"

#include <algorithm>
#include <iterator>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "base/text.h"

namespace zelkperf {
namespace {

// 2^-30: bytes to GiB.
constexpr double kGibibyte = 1.0 / 1073741824.0;

// fmt's replacement fields without the L flag ignore the C and C++ locales:
// the point is the separator and no digits are grouped, on every machine.
// The formats are compiled (a report formats some ten fields per process
// and tick, and parsing them at run time was most of its cost) and written
// to a buffer on the stack first, which grows onto the heap only for a
// field longer than its room (a huge figure).
template <class Format, class... Args>
void Append(std::string& out, const Format& format, const Args&... args) {
  // Up to 64 characters need no heap allocation for the field itself; out may still grow when the
  // result is appended.
  fmt::basic_memory_buffer<char, 64> room;
  fmt::format_to(fmt::appender(room), format, args...);
  out.append(room.data(), room.size());
}

// The search is case-sensitive and the first match wins, so the order decides for a description
// that holds more than one of the names. Anything else is tagged GPU.
const char* AdapterTag(const std::string& description) {
  if (description.find("NVIDIA") != std::string::npos) return "NV";
  if (description.find("AMD") != std::string::npos) return "AMD";
  if (description.find("Intel") != std::string::npos) return "IA";
  return "GPU";
}

// Walks a main process and its direct children, calling add for each PID
// that has an entry in values. True when at least one had.
template <class Map, class Add>
bool SumFamily(std::uint32_t main_pid, const std::vector<std::uint32_t>* children, const Map& values, Add&& add) {
  // Kept apart from the sum, so that a family with a total of zero can be told from one with no
  // reading at all.
  bool found = false;
  auto visit = [&](std::uint32_t pid) {
    const auto it = values.find(pid);
    if (it == values.end()) return;
    add(it->second);
    found = true;
  };
  visit(main_pid);
  if (children != nullptr) {
    for (const std::uint32_t child : *children) visit(child);
  }
  return found;
}

// m of the report: the last min(n, print_interval_times) ticks are shown.
std::size_t CoveredTicks(const SampleHistory& history, std::int32_t print_interval_times) {
  // A negative interval becomes 0 before the cast; cast directly it would turn into a huge size
  // and select the whole history. With 3 ticks and an interval of 10 the result is 3.
  return std::min(history.process_cpu_history.size(),
                  static_cast<std::size_t>(std::max<std::int32_t>(print_interval_times, 0)));
}

// Writes each core's percentage in map order, then the plain mean over the cores of all groups.
// Cores at 10, 20 and 33 give " CPU[10,20,33 T:21%] ", without the last space, which only the
// empty form carries.
void AppendCpuSegment(const CoreSampleMap& cores, std::string& out) {
  if (cores.empty()) {
    out += " CPU[-] ";
    return;
  }
  out += " CPU[";
  double sum = 0.0;
  std::size_t count = 0;
  for (const auto& group : cores) {
    for (const CoreSample& core : group.second) {
      if (count != 0) out += ',';
      Append(out, FMT_COMPILE("{:02}"), core.usage_percent);
      sum += core.usage_percent;
      ++count;
    }
  }
  // The check avoids a division by zero when groups exist but hold no cores.
  if (count != 0) Append(out, FMT_COMPILE(" T:{:2.0f}%"), sum / static_cast<double>(count));
  out += ']';
}

void AppendProcessSegment(const ProcessCpuMap& percentages, const ProcessGpuMap& gpu,
                          const std::map<std::uint32_t, std::string>& main_processes,
                          const std::map<std::uint32_t, std::vector<std::uint32_t>>& child_pids_by_parent,
                          std::string& out) {
  // No readings for the tick as a whole is reported once, instead of leaving out every process
  // silently.
  if (percentages.empty()) {
    out += " Proc[NoData]";
    return;
  }
  for (const auto& [pid, name] : main_processes) {
    const auto children_it = child_pids_by_parent.find(pid);
    const std::vector<std::uint32_t>* children =
        children_it != child_pids_by_parent.end() ? &children_it->second : nullptr;

    double cpu = 0.0;
    // A main process is left out only when neither it nor a direct child has a reading; a family
    // that is idle still appears with 0.0%.
    if (!SumFamily(pid, children, percentages, [&](double percent) { cpu += percent; })) continue;
    out += ' ';
    out += name;
    Append(out, FMT_COMPILE("[{:4.1f}%"), cpu);

    if (!gpu.empty()) {
      double load = 0.0;
      // The GPU figure is added only if some member of the family has a GPU reading. A family at
      // 3.2 and 1.0 is written as "[ 3.2%, 1.0%]", padded to four characters so that the columns
      // hold still.
      if (SumFamily(pid, children, gpu, [&](const ProcessGpuSample& s) { load += s.engine_load[k3D]; })) {
        Append(out, FMT_COMPILE(",{:4.1f}%"), load);
      }
    }
    out += ']';
  }
}

}  // namespace

std::string FormatCpuSegment(const CoreSampleMap& cores) {
  std::string out;
  AppendCpuSegment(cores, out);
  return out;
}

std::string FormatGpuSegment(const AdapterSampleMap& adapters) {
  std::string out;
  for (const auto& entry : adapters) {
    const AdapterSample& adapter = entry.second;
    const std::string description = zelkbase::utils::WideToAnsi(adapter.description);
    out += ' ';
    out += AdapterTag(description);
    Append(out, FMT_COMPILE("[{:02},{:02},{}M]"), adapter.engine_load[k3D], adapter.engine_load[kVideoDecode],
           adapter.dedicated_free_mb);
  }
  return out;
}

std::string FormatProcessSegment(const ProcessCpuMap& percentages, const ProcessGpuMap& gpu,
                                 const std::map<std::uint32_t, std::string>& main_processes,
                                 const std::map<std::uint32_t, std::vector<std::uint32_t>>& child_pids_by_parent) {
  std::string out;
  AppendProcessSegment(percentages, gpu, main_processes, child_pids_by_parent, out);
  return out;
}

bool FormatTickLines(const SampleHistory& history, const ProcessTables& tables, std::int32_t print_interval_times,
                     bool gpu_enabled, std::string& text) {
  // Cleared before the checks, so a caller that reuses its string never finds old text after a
  // false return.
  text.clear();
  // The GPU histories are not among the required ones; without them the tick lines are still
  // written, just without GPU figures.
  if (history.process_cpu_history.empty() || history.core_history.empty() || history.memory_history.empty() ||
      history.disk_history.empty()) {
    return false;
  }
  const std::size_t n = history.process_cpu_history.size();
  const std::size_t m = CoveredTicks(history, print_interval_times);

  // An empty map for ticks without GPU figures. It is declared outside the loop because the
  // reference bound below may refer to it.
  const ProcessGpuMap no_gpu;
  // m is at most n, so the subtraction cannot wrap. With 10 ticks and an interval of 4 it covers
  // the indices 6 to 9.
  for (std::size_t i = n - m; i < n; ++i) {
    const SYSTEMTIME& t = history.process_cpu_history[i].time;
    text += '\n';
    Append(text, FMT_COMPILE("{:02}:{:02}:{:02}.{:03}"), t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    if (i < history.core_history.size()) AppendCpuSegment(history.core_history[i].sample, text);
    if (gpu_enabled && i < history.gpu_adapter_history.size()) {
      text += FormatGpuSegment(history.gpu_adapter_history[i].sample);
    }
    const ProcessGpuMap& gpu =
        gpu_enabled && i < history.gpu_process_history.size() ? history.gpu_process_history[i].sample : no_gpu;
    AppendProcessSegment(history.process_cpu_history[i].sample, gpu, tables.main_processes, tables.child_pids_by_parent,
                         text);
    if (i < history.memory_history.size()) {
      const SystemMemorySample& memory = history.memory_history[i].sample;
      Append(text, FMT_COMPILE(" MEM[{:.1f}/{:.1f}G {:.1f}%]"), static_cast<double>(memory.used_bytes) * kGibibyte,
             static_cast<double>(memory.total_bytes) * kGibibyte, memory.used_percent);
    }
    if (i < history.disk_history.size()) {
      const DiskSample& disk = history.disk_history[i].sample;
      Append(text, FMT_COMPILE(" DISK[R:{:.1f}MB/s W:{:.1f}MB/s]"), disk.read_mb_per_s, disk.write_mb_per_s);
    }
  }
  return true;
}

std::uint32_t CountHighMemoryTicks(const SampleHistory& history, std::int32_t print_interval_times) {
  const std::size_t n = history.process_cpu_history.size();
  std::uint32_t high = 0;
  for (std::size_t i = n - CoveredTicks(history, print_interval_times); i < n; ++i) {
    // A tick beyond the end of the memory history is not counted, and neither is a load of exactly
    // kHighMemoryPercent.
    if (i < history.memory_history.size() && history.memory_history[i].sample.used_percent > kHighMemoryPercent) {
      ++high;
    }
  }
  return high;
}

std::string FormatDrivesLine(const std::vector<DriveInfo>& drives) {
  std::string text = "Disks: ";
  for (std::size_t i = 0; i < drives.size(); ++i) {
    const DriveInfo& d = drives[i];
    // Keeps "C:" of "C:\". A shorter or empty root is taken as it is, since substr throws only for
    // a start beyond the end.
    text += d.root.substr(0, 2);
    text += d.media_type == MediaSsd ? "[SSD]" : d.media_type == MediaHdd ? "[HDD]" : "[???]";
    if (!d.model.empty()) {
      text += ' ';
      // The model is the device's own text: no control character reaches the log.
      for (const char c : d.model.substr(0, 15)) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative, compare
        // below 0x20 and be replaced. As it stands they pass through, while a tab becomes a
        // question mark.
        text += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
      }
    }
    if (i + 1 < drives.size()) text += " | ";
  }
  return text;
}

}  // namespace zelkperf
