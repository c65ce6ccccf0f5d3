// The DLL as a Windows host sees it: exactly the five exports, a run whose
// records reach the file with CRLF ends and the callback unchanged, and a
// process that ends while collecting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "collector_dll.h"
#include "message_capture.h"
#include "temp_dir.h"

namespace {

using zelktest::MessageCapture;
using zelkwintest::CollectorDll;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::wstring Wide(const std::string& s) {
  const auto w = zelkbase::utils::AnsiToWide(s);
  return std::wstring(w.begin(), w.end());
}

// The file's records: split at CRLF, each without spdlog's "[date][name]" header.
std::vector<std::string> Records(const std::string& text, std::string& rest) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string record = text.substr(at, end - at);
    const std::size_t header = record.find("][ZELKPERF_COLLECT]");
    out.push_back(header == std::string::npos ? record : record.substr(header + 19));
  }
  rest = text.substr(at);
  return out;
}

TEST(CollectorDll, ExportsTheFiveNamesAndNoInternals) {
  CollectorDll dll;
  ASSERT_NE(dll.module, nullptr) << "cannot load the collector DLL";
  for (const char* name : {"ZelkperfCollectInit", "ZelkperfCollectConfigure", "ZelkperfCollectStart",
                           "ZelkperfCollectStop", "ZelkperfCollectUninit"}) {
    EXPECT_NE(dll.Find(name), nullptr) << name;
  }
  for (const char* name : {"ZBZwQuerySystemInformation", "_ZN8zelkperf13PerfCollector8InstanceEv",
                           "CM_Get_Device_Interface_PropertyW", "DllMain"}) {
    EXPECT_EQ(dll.Find(name), nullptr) << name;
  }
}

TEST(CollectorDll, EveryMessageIsOneCrlfRecordInTheFileAndOneCallback) {
  zelktest::TempDir dir;
  const std::string log = dir.File("run.log");
  MessageCapture::Get().Clear();
  // The GPU diagnostics into the log: Wine's display-interface list fails, so
  // discovery stops there, before any adapter query (Wine's adapter
  // information entry point would end the process).
  _putenv_s("ZELKPERF_COLLECT_DEBUG", "4");
  {
    CollectorDll dll;
    ASSERT_NE(dll.init, nullptr);
    ASSERT_EQ(dll.init(Wide(log).c_str(), &MessageCapture::Callback, 1), 0);
    _putenv_s("ZELKPERF_COLLECT_DEBUG", "");
    const CollectConfig quick{2, 100};
    dll.configure(&quick);
    const uint32_t pid = GetCurrentProcessId();
    const char* name = "self";
    dll.start(&pid, &name, 1);
    const auto is_report = [](const std::string& m) { return zelktest::Body(m).rfind("\n", 0) == 0; };
    EXPECT_GE(MessageCapture::Get().WaitFor(is_report, 0, std::chrono::seconds(30)), 0);
    dll.stop();
    dll.uninit();
  }
  const std::vector<std::string> messages = MessageCapture::Get().Messages();
  MessageCapture::Get().Clear();
  std::string rest;
  const std::vector<std::string> records = Records(ReadAll(log), rest);
  EXPECT_EQ(records, messages);
  EXPECT_EQ(rest, "");
  const std::vector<std::string> bodies = zelktest::Bodies(messages);
  for (const char* expected : {"failed to GetAdapterInformation", "GPU monitoring enabled: failed",
                               "PerfCollector Start", "PerfCollector Stop"}) {
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), expected), bodies.end()) << expected;
  }
  // No GPU segment in any report line.
  for (const std::string& body : bodies) {
    if (body.rfind("\n", 0) == 0) {
      EXPECT_FALSE(std::regex_search(body, std::regex(R"( (NV|AMD|IA|GPU)\[\d+,\d+,\d+M\])"))) << body;
    }
  }
}

// A host that sets the debug level in the process environment (not through
// a C runtime's copy of it) before loading the DLL gets the GPU diagnostics.
TEST(CollectorDll, DebugLevelSetInTheProcessEnvironmentBeforeLoadingIsRead) {
  zelktest::TempDir dir;
  const std::string log = dir.File("debug.log");
  ASSERT_TRUE(SetEnvironmentVariableA("ZELKPERF_COLLECT_DEBUG", "1"));
  MessageCapture::Get().Clear();
  {
    CollectorDll dll;
    ASSERT_NE(dll.init, nullptr);
    EXPECT_EQ(dll.init(Wide(log).c_str(), &MessageCapture::Callback, 1), 0);
    dll.uninit();
  }
  SetEnvironmentVariableA("ZELKPERF_COLLECT_DEBUG", nullptr);
  const std::vector<std::string> bodies = zelktest::Bodies(MessageCapture::Get().Messages());
  MessageCapture::Get().Clear();
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), "failed to GetAdapterInformation"), bodies.end());
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), "GPU monitoring enabled: failed"), bodies.end());
}

TEST(CollectorDll, ProcessEndingWhileCollectingExitsWithoutTearingDown) {
  zelktest::TempDir dir;
  const std::string log = dir.File("exit.log");
  std::wstring command =
      L"\"" + zelkwintest::SelfPath() + L"\" " + zelkwintest::kExitWhileCollecting + L" \"" + Wide(log) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  // Bounded: a teardown that waited for the (already ended) worker would hang here.
  const DWORD waited = WaitForSingleObject(pi.hProcess, 60000);
  if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  ASSERT_EQ(waited, WAIT_OBJECT_0);
  EXPECT_EQ(code, 0u);
  const std::string text = ReadAll(log);
  EXPECT_NE(text.find("PerfCollector Start\r\n"), std::string::npos) << text;
  // At process exit the collector is left as it is: no Stop, no final report.
  EXPECT_EQ(text.find("PerfCollector Stop"), std::string::npos) << text;
}

// Runs this program in a helper role; returns its exit code (or ~0u when it
// had to be ended after `limit_ms`).
DWORD RunRole(std::wstring command, DWORD limit_ms) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return ~0u - 1;
  CloseHandle(pi.hThread);
  const DWORD waited = WaitForSingleObject(pi.hProcess, limit_ms);
  if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return waited == WAIT_OBJECT_0 ? code : ~0u;
}

TEST(CollectorDll, FreeLibraryWhileCollectingReturnsEndsTheWorkerAndALaterLoadWorks) {
  zelktest::TempDir dir;
  const std::string log = dir.File("free.log");
  const std::string again = dir.File("again.log");
  const std::wstring command = L"\"" + zelkwintest::SelfPath() + L"\" " + zelkwintest::kFreeWhileCollecting + L" \"" +
                               Wide(log) + L"\" \"" + Wide(again) + L"\"";
  // 13: FreeLibrary did not return; 14: the worker thread did not end; 15: a
  // later load did not collect.
  EXPECT_EQ(RunRole(command, 180000), 0u);
  // The unload wrote the final report and the Stop line first.
  std::string rest;
  const std::vector<std::string> records = Records(ReadAll(log), rest);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(zelktest::Body(records.back()), "PerfCollector Stop");
  EXPECT_TRUE(zelktest::Body(records[records.size() - 2]).rfind("\n", 0) == 0) << records[records.size() - 2];
  EXPECT_NE(ReadAll(again).find("]: PerfCollector Stop\r\n"), std::string::npos);
}

TEST(CollectorDll, ExitFromAReportsCallbackEndsTheProcessWithItsStatus) {
  zelktest::TempDir dir;
  const std::string log = dir.File("exit-callback.log");
  const std::wstring command =
      L"\"" + zelkwintest::SelfPath() + L"\" " + zelkwintest::kExitFromCallback + L" \"" + Wide(log) + L"\"";
  EXPECT_EQ(RunRole(command, 120000), 42u);
  EXPECT_NE(ReadAll(log).find("]: PerfCollector Start\r\n"), std::string::npos);
}

TEST(CollectorDll, TheLogFileHandleIsNotInherited) {
  zelktest::TempDir dir;
  const std::string log = dir.File("handle.log");
  CollectorDll dll;
  ASSERT_NE(dll.init, nullptr);
  ASSERT_EQ(dll.init(Wide(log).c_str(), nullptr, 0), 0);
  const HANDLE mine =
      CreateFileW(Wide(log).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(mine, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION target{};
  ASSERT_TRUE(GetFileInformationByHandle(mine, &target));
  // Every other handle of this process to the same file is the DLL's.
  int found = 0;
  int inheritable = 0;
  for (std::uintptr_t value = 4; value < 0x10000; value += 4) {
    const HANDLE h = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (h == mine || !GetHandleInformation(h, &flags) || GetFileType(h) != FILE_TYPE_DISK) continue;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) continue;
    if (info.dwVolumeSerialNumber == target.dwVolumeSerialNumber && info.nFileIndexHigh == target.nFileIndexHigh &&
        info.nFileIndexLow == target.nFileIndexLow) {
      ++found;
      if ((flags & HANDLE_FLAG_INHERIT) != 0) ++inheritable;
    }
  }
  CloseHandle(mine);
  dll.uninit();
  EXPECT_GE(found, 1);
  EXPECT_EQ(inheritable, 0);
}

}  // namespace
