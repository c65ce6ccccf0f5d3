// The golden report: a fixture machine (tests/fixtures/golden/machine: two
// processors, one SSD, a main process with a child and two other processes,
// four states of /proc) driven through the collector's own wiring of its
// samplers (SamplerWiring: Init's steps, Start's, Stop's and Uninit's) and its
// tick unit, the text compared with tests/fixtures/golden/report.txt; the
// figures are derived by hand in tests/fixtures/golden/machine/README.md. A
// second run gives the same machine two GPUs (tests/fixtures/golden/gpu: an
// Intel GPU read through its DRM files, an NVIDIA GPU through the fake NVML
// library) and compares with report_gpu.txt. Any change to a figure or a
// format shows as a diff.
//
// The layer's clock is manual and stepped by the tick interval, so every
// share and rate is exact. The run prints what a collection logs: the
// Init-time lines (the GPU line when the machine has GPUs, the drive line),
// the processes found at Start, and the report of three ticks.
//
// To regenerate the golden file after an intended change (then read the diff):
//   bash scripts/regenerate-golden
// which runs this test with ZELK_REGENERATE_GOLDEN=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zelkperf_collect/core/sampler_wiring.h"
#include "zelkperf_collect/core/tick_collector.h"
#include "zelkperf_collect/disk/disk_monitor.h"
#include "zelkperf_collect/gpu/native_adapter_collect.h"
#include "zelkperf_collect/log/collector_log.h"
#include "platform/linux/api/drives.h"
#include "platform/linux/api/graphics_test_hooks.h"
#include "platform/linux/api/memory.h"
#include "platform/linux/toolkit/clock.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/api/processor_test_hooks.h"
#include "zelkperf_collect/process/process_tables.h"
#include "zelkperf_collect/system/cpu_usage_collector.h"
#include "zelkperf_collect/system/system_memory_monitor.h"
#include "fake_nvml_loader.h"
#include "temp_dir.h"

namespace {

namespace fsys = std::filesystem;
namespace layer = zelkplat::linux_layer;

const fsys::path kGolden = fsys::path(ZELK_FIXTURE_DIR) / "golden";
constexpr int kTicks = 3;
constexpr std::int32_t kIntervalMs = 1000;
// 2026-12-23 12:00:00 UTC as a FILETIME: the wall clock of the run.
constexpr std::uint64_t kStartFileTime = 134425008000000000ull;

std::vector<std::string> g_messages;

// The message without its prefix ("[pid][tid][hh:mm:ss.mmm]: "), which is
// the process's and the moment's.
void Capture(const char* message) {
  std::string text = message;
  const std::size_t body = text.find("]: ");
  g_messages.push_back(body == std::string::npos ? text : text.substr(body + 3));
}

std::string ReadFile(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The machine in state k: its /proc tree copied over the scratch one, as a
// real /proc changes under the collector between ticks.
void UseState(const fsys::path& root, int k) {
  fsys::copy(kGolden / "machine" / ("proc." + std::to_string(k)), root / "proc",
             fsys::copy_options::recursive | fsys::copy_options::overwrite_existing);
}

// The GPU overlay of state k: the DRM files of the processes (links to
// /dev/dri and their fdinfo, whose counters move on from state to state).
// Links are made once; they stay from state to state as a real fd table does.
void UseGpuState(const fsys::path& root, int k) {
  const fsys::path from = kGolden / "gpu" / ("proc." + std::to_string(k));
  for (auto it = fsys::recursive_directory_iterator(from); it != fsys::recursive_directory_iterator(); ++it) {
    const fsys::path to = root / "proc" / fsys::relative(it->path(), from);
    if (it->is_symlink()) {
      if (!fsys::is_symlink(fsys::symlink_status(to))) fsys::copy_symlink(it->path(), to);
    } else if (it->is_directory()) {
      fsys::create_directories(to);
    } else {
      fsys::copy_file(it->path(), to, fsys::copy_options::overwrite_existing);
    }
  }
}

// The NVIDIA GPU's NVML readings, one per reading of the layer: Init's two
// (the adapter's registration primes, the preferred-adapter choice reads
// again at the same moment), then one per tick. tests/fixtures/golden/gpu's
// README derives the report's figures from them.
FakeNvmlScript GoldenNvml() {
  FakeNvmlScript script{};
  script.device_count = 1;
  FakeNvmlDevice& d = script.devices[0];
  std::snprintf(d.bus_id, sizeof(d.bus_id), "%s", "00000000:01:00.0");
  d.pci_device_id = 0x268410DE;
  d.memory_total = 8ull << 30;
  const struct {
    unsigned gpu, dec, used_mb;
    unsigned host, worker, bigdb;  // 3D percent of each process; 0: no sample
  } readings[] = {
      {0, 0, 1024, 0, 0, 0},    {0, 0, 1024, 0, 0, 0},     {60, 15, 1792, 30, 10, 20},
      {70, 0, 2304, 45, 5, 20}, {40, 33, 2304, 20, 0, 20},
  };
  d.reading_count = sizeof(readings) / sizeof(readings[0]);
  for (unsigned k = 0; k < d.reading_count; ++k) {
    FakeNvmlReading& r = d.readings[k];
    r.gpu_percent = readings[k].gpu;
    r.decoder_percent = readings[k].dec;
    r.memory_used = static_cast<unsigned long long>(readings[k].used_mb) << 20;
    r.temperature_c = 45;
    r.clock_mhz = 1500;
    r.max_clock_mhz = 2000;
    const unsigned long long at = 1'000'000ull * k;  // microseconds
    const std::uint32_t pids[] = {1000, 1001, 700};
    const unsigned shares[] = {readings[k].host, readings[k].worker, readings[k].bigdb};
    for (int p = 0; p < 3; ++p) {
      if (shares[p] != 0) r.samples[r.sample_count++] = {pids[p], at, shares[p], 0, 0, 0};
    }
  }
  return script;
}

// with_gpu: the machine also has the two GPUs of the graphics fixture (an
// Intel iGPU and an NVIDIA GPU), its processes hold DRM files of them, and
// NVML serves the NVIDIA GPU.
std::string RunGoldenMachine(bool with_gpu = false) {
  zelktest::FakeNvmlLibrary nvml;
  if (with_gpu) nvml.Load(GoldenNvml());
  zelktest::TempDir dir;
  const fsys::path root = dir.path();
  fsys::copy(kGolden / "machine" / "sys", root / "sys", fsys::copy_options::recursive);
  if (with_gpu) {
    fsys::copy(fsys::path(ZELK_FIXTURE_DIR) / "gpu" / "two_gpus" / "sys", root / "sys",
               fsys::copy_options::recursive | fsys::copy_options::copy_symlinks | fsys::copy_options::skip_existing);
  }
  UseState(root, 0);
  if (with_gpu) UseGpuState(root, 0);
  layer::SetRootsForTesting((root / "proc").c_str(), (root / "sys").c_str());
  layer::internal::ResetMemoryStateForTesting();
  layer::internal::ResetDrivesForTesting();
  layer::internal::MhzPlan plan;
  plan.source = layer::internal::MhzSource::kCpuinfo;
  layer::ResetProcessorStateForTesting(&plan);
  layer::StartManualClockForTesting(kStartFileTime);
  layer::internal::ResetGraphicsForTesting();
  g_messages.clear();

  std::string out;
  {
    zelkperf::CollectorLog log;
    log.SetCallback(&Capture);
    zelkperf::CpuUsageCollector cpu;
    zelkperf::SystemMemoryMonitor memory;
    zelkperf::DiskMonitor disk;
    zelkperf::NativeAdapterCollect adapters;
    zelkperf::ProcessTables tables;
    zelkperf::TickCollector unit(cpu, memory, disk, adapters, tables);
    zelkperf::SamplerWiring wiring(cpu, memory, disk, adapters, tables, unit, log);

    // Init's sampler steps: the lines an initialisation logs from the
    // machine, in its order (without GPU monitoring asked for, the run leaves
    // out the line that says so).
    wiring.InitMemory();
    if (with_gpu) wiring.InitGpu();
    wiring.LogDrives();
    // Start: the monitored processes, then the processor baseline.
    const std::uint32_t pids[] = {1000};
    const char* names[] = {"host.exe"};
    wiring.StartProcesses(pids, names, 1);

    // The ticks, one collection interval apart.
    for (int k = 1; k <= kTicks; ++k) {
      layer::AdvanceManualClockForTesting(static_cast<std::uint64_t>(kIntervalMs) * 1000000u);
      UseState(root, k);
      if (with_gpu) UseGpuState(root, k);
      SYSTEMTIME time{};
      time.wYear = 2026;
      time.wMonth = 12;
      time.wDayOfWeek = 3;
      time.wDay = 23;
      time.wHour = 12;
      time.wSecond = static_cast<WORD>(k);
      time.wMilliseconds = static_cast<WORD>(k * 10);
      unit.CollectSample(time);
    }
    unit.BuildReport(kTicks, log);
    // Stop and Uninit.
    wiring.StopProcesses();
    wiring.UninitGpu();
    for (const std::string& m : g_messages) out += m + "\n";
  }

  layer::internal::ResetGraphicsForTesting();
  layer::StopManualClockForTesting();
  layer::SetRootsForTesting(nullptr, nullptr);
  layer::internal::ResetMemoryStateForTesting();
  layer::internal::ResetDrivesForTesting();
  layer::ResetProcessorStateForTesting(nullptr);
  return out;
}

void CompareWithGolden(const std::string& text, const char* file) {
  const fsys::path golden = kGolden / file;
  const char* regenerate = std::getenv("ZELK_REGENERATE_GOLDEN");
  if (regenerate != nullptr && std::string(regenerate) == "1") {
    std::ofstream(golden, std::ios::binary | std::ios::trunc) << text;
    GTEST_SKIP() << "wrote " << golden.string() << "; read its diff before committing";
  }
  ASSERT_TRUE(fsys::exists(golden)) << "no golden file: bash scripts/regenerate-golden";
  EXPECT_EQ(text, ReadFile(golden)) << "the report differs from " << golden.string()
                                    << "; if the change is intended: bash scripts/regenerate-golden";
}

TEST(GoldenReport, FixtureMachineReadsAsTheGoldenFile) { CompareWithGolden(RunGoldenMachine(), "report.txt"); }

// The same machine with two GPUs: the GPU segments (Intel first, by its
// LUID, then NVIDIA) and host.exe's 3D share on the preferred NVIDIA GPU.
TEST(GoldenReport, MachineWithTwoGpusReadsAsItsGoldenFile) {
  CompareWithGolden(RunGoldenMachine(true), "report_gpu.txt");
}

// The run depends on nothing but the fixture: a second run reads the same.
TEST(GoldenReport, RunsAlikeTwice) {
  EXPECT_EQ(RunGoldenMachine(), RunGoldenMachine());
  EXPECT_EQ(RunGoldenMachine(true), RunGoldenMachine(true));
}

}  // namespace
