// The shared library as a host sees it: loaded with dlopen, five exports and
// nothing else of ours, a full run, and the host tool end to end.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "message_capture.h"
#include "shared_library.h"
#include "temp_dir.h"
#include "zelkperf_collect.h"

namespace {

using zelktest::MessageCapture;

using zelktest::Library;
using zelktest::ReadAll;
using zelktest::Units;

// Returns what the command writes to standard output; error output is included only if the command
// itself redirects it with 2>&1. status is the raw wait status, not the exit code: exit 1 arrives
// as 256, and 0 means a normal exit with code 0.
std::string RunCommand(const std::string& command, int& status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    status = -1;
    return out;
  }
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // Closed only after reading to end of file; closing earlier could end a command that is still
  // writing with a broken pipe.
  status = pclose(p);
  return out;
}

// Ticks of 100 ms, a report every `print_ticks`, monitoring this process.
void ConfigureAndStartOnThisProcess(Library& lib, int print_ticks) {
  const CollectConfig config{print_ticks, 100};
  lib.configure(&config);
  const uint32_t pid = static_cast<uint32_t>(getpid());
  const char* name = "tester";
  lib.start(&pid, &name, 1);
}

TEST(SharedLibrary, ExportsTheFiveFunctionsAndNoInternals) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  for (const char* name : {"ZelkperfCollectInit", "ZelkperfCollectConfigure", "ZelkperfCollectStart",
                           "ZelkperfCollectStop", "ZelkperfCollectUninit"}) {
    EXPECT_NE(lib.Get<void*>(name), nullptr) << name;
  }
  // The first name is the mangled zelkperf::PerfCollector::Instance(), the others are spelled like
  // Windows calls. If they were visible, they could collide with symbols of the host.
  for (const char* name :
       {"_ZN8zelkperf13PerfCollector8InstanceEv", "ZBZwQuerySystemInformation", "GetLocalTime", "OpenProcess"}) {
    EXPECT_EQ(lib.Get<void*>(name), nullptr) << name;
  }
}

TEST(SharedLibraryMachine, FullRunWritesTheLifecycleToFileAndCallback) {
  zelktest::TempDir dir;
  const std::string log = dir.File("run.log");
  MessageCapture::Get().Clear();
  {
    Library lib;
    ASSERT_NE(lib.handle, nullptr);
    const auto path = Units(log);
    // Misuse before Init is ignored.
    lib.start(nullptr, nullptr, 5);
    lib.stop();
    lib.uninit();
    ASSERT_EQ(lib.init(path.c_str(), &MessageCapture::Callback, 0), 0);
    // A second Init also returns 0, but its null path and callback must not replace the first
    // ones: the Start and Stop messages are still expected in both places below.
    ASSERT_EQ(lib.init(nullptr, nullptr, 1), 0);
    ConfigureAndStartOnThisProcess(lib, 2);
    lib.stop();
    lib.uninit();
  }
  const auto bodies = zelktest::Bodies(MessageCapture::Get().Messages());
  const std::string file = ReadAll(log);
  // The init message carries the values in force before Configure, 30 and 1000; the configured
  // message carries the 2 and 100 set by this test.
  for (const char* expected :
       {"GPU monitoring disabled", "perfCollect init with kPrintPerTimes=30, kPerCollectorMs=1000",
        "PerfCollector configured: print_interval_times=2, collection_interval_ms=100", "PerfCollector Start",
        "PerfCollector Stop"}) {
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), expected), bodies.end()) << expected;
    // The file is searched with the end of the record prefix and the line ending around the text,
    // so a longer message that merely contains it does not count.
    EXPECT_NE(file.find(std::string("]: ") + expected + "\r\n"), std::string::npos) << expected;
  }
}

TEST(SharedLibraryMachine, UnloadingWhileCollectingStopsTheWorkerFirst) {
  MessageCapture::Get().Clear();
  {
    Library lib;
    ASSERT_NE(lib.handle, nullptr);
    ASSERT_EQ(lib.init(nullptr, &MessageCapture::Callback, 0), 0);
    ConfigureAndStartOnThisProcess(lib, 1);
    // The host unloads the library without Stop or Uninit.
  }
  const auto bodies = zelktest::Bodies(MessageCapture::Get().Messages());
  ASSERT_FALSE(bodies.empty());
  // Being last shows two things: unloading ended the run in the normal way, and no report followed
  // from a worker still running.
  EXPECT_EQ(bodies.back(), "PerfCollector Stop");
}

bool MachineHasDrmCard() {
  std::error_code error;
  // With the error argument, a missing directory gives an empty iteration instead of an exception,
  // and the answer is false.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/drm", error)) {
    const std::string name = entry.path().filename().string();
    // Accepts names such as card0, and passes over connectors such as card0-HDMI-A-1 and render
    // nodes such as renderD128.
    if (name.rfind("card", 0) == 0 && name.find('-') == std::string::npos) return true;
  }
  return false;
}

TEST(SharedLibraryMachine, GpuMonitoringOnAMachineWithoutGpuFailsAndReportsNoGpuSegment) {
  if (MachineHasDrmCard()) GTEST_SKIP() << "this machine has a graphics device";
  MessageCapture::Get().Clear();
  {
    Library lib;
    ASSERT_NE(lib.handle, nullptr);
    ASSERT_EQ(lib.init(nullptr, &MessageCapture::Callback, 1), 0);
    ConfigureAndStartOnThisProcess(lib, 1);
    // A report's body starts with a newline, which sets it apart from the one-line lifecycle
    // messages.
    const auto is_report = [](const std::string& m) { return zelktest::Body(m).rfind("\n", 0) == 0; };
    // Without a report in hand the loop below would skip every message and check nothing, so this
    // wait is part of the test.
    EXPECT_GE(MessageCapture::Get().WaitFor(is_report, 0, std::chrono::seconds(30)), 0);
    lib.stop();
    lib.uninit();
  }
  const auto bodies = zelktest::Bodies(MessageCapture::Get().Messages());
  MessageCapture::Get().Clear();
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), "GPU monitoring enabled: failed"), bodies.end());
  for (const auto& body : bodies) {
    if (body.rfind("\n", 0) != 0) continue;
    // Straight from the processor segment to this process's share.
    EXPECT_NE(body.find("%] tester["), std::string::npos) << body;
    // Matches a segment such as " NV[3,40,512M]"; the leading space keeps the tag from matching as
    // the tail of a longer word.
    EXPECT_FALSE(std::regex_search(body, std::regex(R"( (NV|AMD|IA|GPU)\[\d+,\d+,\d+M\])"))) << body;
  }
}

TEST(HostToolMachine, RunsTheWorkloadAndLogsTheLifecycle) {
  zelktest::TempDir dir;
  const std::string log = dir.File("host.log");
  int status = 0;
  // Runs inside the temporary directory, so files created under relative paths go away with it.
  const std::string out = RunCommand(
      std::string("cd '") + dir.path().string() + "' && '" + ZELK_HOST_TOOL + "' --library '" + ZELK_SHARED_LIBRARY +
          "' --workload sleep,tree --duration 1.5 --interval 200 --print 2 --log '" + log + "' 2>&1",
      status);
  EXPECT_EQ(status, 0) << out;
  for (const char* expected : {"]: GPU monitoring disabled\n", "]: PerfCollector Start\n", "]: PerfCollector Stop\n",
                               "started zelk-tree child"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  }
  // The file ends its records with CRLF, while the tool's output checked above has a bare newline.
  EXPECT_NE(ReadAll(log).find("]: PerfCollector Stop\r\n"), std::string::npos);
}

TEST(HostExampleMachine, TheReadmeExampleCompilesAsCAndRuns) {
  zelktest::TempDir dir;
  const std::string readme = ReadAll(ZELK_README);
  const std::size_t begin = readme.find("```c\n");
  ASSERT_NE(begin, std::string::npos);
  // The search starts 5 characters on, past the opening fence and its newline; from begin itself
  // it would find the opening fence again.
  const std::size_t end = readme.find("```", begin + 5);
  ASSERT_NE(end, std::string::npos);
  const std::string source = dir.File("example.c");
  // The temporary stream is destroyed at the end of this statement, so the source is flushed and
  // closed before the compiler reads it.
  std::ofstream(source) << readme.substr(begin + 5, end - begin - 5);
  const std::string exe = dir.File("example");
  int status = 0;
  const std::string lib_dir = std::string(ZELK_SHARED_LIBRARY).substr(0, std::string(ZELK_SHARED_LIBRARY).rfind('/'));
  // -Werror turns any warning in the published example into a failure, and the rpath lets the
  // program find the library at run time without an environment variable.
  const std::string compile = std::string("cc ") + ZELK_C_SANITIZE_FLAGS + " -std=c11 -Wall -Werror -I'" +
                              ZELK_PUBLIC_HEADER_DIR + "' '" + source + "' -o '" + exe + "' '" + ZELK_SHARED_LIBRARY +
                              "' -Wl,-rpath,'" + lib_dir + "' 2>&1";
  const std::string compile_out = RunCommand(compile, status);
  ASSERT_EQ(status, 0) << compile_out;
  const std::string out = RunCommand("'" + exe + "' '" + dir.File("example.log") + "' 2>&1", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("]: PerfCollector Stop"), std::string::npos) << out;
}

// The README's build-and-run lines, as printed, in a folder laid out as the
// top of the tree (include/, build/ with the library), and its
// LD_LIBRARY_PATH variant for a program built without the rpath.
TEST(HostExampleMachine, TheReadmeBuildLinesBuildAndRunIt) {
  zelktest::TempDir dir;
  const std::string readme = ReadAll(ZELK_README);
  const std::size_t c_begin = readme.find("```c\n");
  const std::size_t c_end = readme.find("```", c_begin + 5);
  ASSERT_NE(c_end, std::string::npos);
  std::ofstream(dir.File("example.c")) << readme.substr(c_begin + 5, c_end - c_begin - 5);
  // Searching from the end of the C example ensures that the build lines found are the ones that
  // follow it.
  const std::size_t lines_begin = readme.find("```sh\ncc -I include example.c", c_end);
  ASSERT_NE(lines_begin, std::string::npos) << "no build line after the C example";
  const std::size_t lines_end = readme.find("```", lines_begin + 6);
  const std::string lines = readme.substr(lines_begin + 6, lines_end - lines_begin - 6);
  std::string lib_dir = ZELK_SHARED_LIBRARY;
  lib_dir.erase(lib_dir.rfind('/'));
  // The links let the relative include and build paths in the README lines resolve here without
  // copying the tree.
  std::filesystem::create_directory_symlink(ZELK_PUBLIC_HEADER_DIR, dir.path() / "include");
  std::filesystem::create_directory_symlink(lib_dir, dir.path() / "build");
  // A sanitized library needs its runtime in the program as well.
  const std::string cc = std::string("cc() { command cc ") + ZELK_C_SANITIZE_FLAGS + " \"$@\"; }\n";
  int status = 0;
  // The closing brace needs a line of its own, which the newline before the closing fence
  // provides. The group's status is that of its last command.
  std::string out = RunCommand("cd '" + dir.path().string() + "' && { " + cc + lines + "} 2>&1", status);
  EXPECT_EQ(status, 0) << lines << out;
  EXPECT_NE(out.find("]: PerfCollector Stop"), std::string::npos) << out;

  // The command below is spelled out here rather than cut from the README, so this check fails if
  // the README stops giving that variant.
  const std::size_t hint = readme.find("`LD_LIBRARY_PATH=build ./example`", lines_end);
  ASSERT_NE(hint, std::string::npos);
  out = RunCommand("cd '" + dir.path().string() + "' && { " + cc +
                       "cc -I include example.c -o example build/libzelkperf_collect.so && "
                       "LD_LIBRARY_PATH=build ./example; } 2>&1",
                   status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("]: PerfCollector Stop"), std::string::npos) << out;
}

}  // namespace
