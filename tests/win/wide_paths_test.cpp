// Log paths outside the ANSI code page: the file, and each file a rotation
// makes, is created under the very name the host gave in UTF-16, never a
// best-fit narrowing of it ("lodz.log" for "łódź.log") or a failed Init.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <cwchar>
#include <string>

#include "collector_dll.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using zelkwintest::CollectorDll;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(WideLogPaths, EachFileAndItsRotationKeepTheHostsName) {
  zelktest::TempDir dir;
  const struct {
    const char* what;
    const wchar_t* relative;  // under the test's directory
    const wchar_t* rotated;   // the name of the first older file
  } cases[] = {
      {"Latin-1", L"caf\u00e9.log", L"caf\u00e9.1.log"},
      {"Latin Extended", L"\u0142\u00f3d\u017a.log", L"\u0142\u00f3d\u017a.1.log"},
      {"CJK name", L"\u65e5\u5fd7.log", L"\u65e5\u5fd7.1.log"},
      {"CJK directory", L"\u76ee\u5f55\\run.log", L"\u76ee\u5f55\\run.1.log"},
      {"emoji name", L"\xD83D\xDCC8.log", L"\xD83D\xDCC8.1.log"},
      {"emoji directory", L"\xD83D\xDCC1\\run.log", L"\xD83D\xDCC1\\run.1.log"},
  };
  CollectorDll dll;
  ASSERT_NE(dll.init, nullptr) << "cannot load the collector DLL";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path log = dir.path() / c.relative;
    const fs::path rotated = dir.path() / c.rotated;
    // A file close to the 10 MiB limit, so that a rotation comes within a
    // few messages.
    fs::create_directories(log.parent_path());
    { std::ofstream(log, std::ios::binary).put('x'); }
    fs::resize_file(log, 10485760 - 2000);

    const std::wstring path = log.wstring();
    ASSERT_EQ(dll.init(reinterpret_cast<const ZelkperfPathChar*>(path.c_str()), nullptr, 0), 0);
    const CollectConfig same{0, 0};
    for (int i = 0; i < 60; ++i) dll.configure(&same);
    const CollectConfig marker{7, 777};
    dll.configure(&marker);
    dll.uninit();

    ASSERT_TRUE(fs::exists(log));
    ASSERT_TRUE(fs::exists(rotated));
    EXPECT_GE(fs::file_size(rotated), 10485760u - 2000);
    EXPECT_NE(ReadAll(log).find("print_interval_times=7, collection_interval_ms=777\r\n"), std::string::npos);
  }
  // Nothing was written under a narrowed name.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    const std::wstring name = entry.path().filename().wstring();
    EXPECT_EQ(name.find(L'?'), std::wstring::npos);
    EXPECT_NE(name, L"lodz.log");
    EXPECT_NE(name, L"cafe.log");
  }
}

// Devices as the log: the null device takes every record at once and stays
// accepted; a serial port, whose writes can wait for ever for the other end,
// is refused, whether or not the machine has one.
TEST(DeviceLogPaths, TheNullDeviceIsTakenASerialPortIsNot) {
  CollectorDll dll;
  ASSERT_NE(dll.init, nullptr) << "cannot load the collector DLL";
  const struct {
    const wchar_t* path;
    int result;
  } cases[] = {{L"NUL", 0}, {L"\\\\.\\NUL", 0}, {L"COM1", -1}, {L"\\\\.\\COM1", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path, c.path + std::wcslen(c.path)));
    EXPECT_EQ(dll.init(reinterpret_cast<const ZelkperfPathChar*>(c.path), nullptr, 0), c.result);
    const CollectConfig same{0, 0};
    dll.configure(&same);
    dll.uninit();
  }
}

}  // namespace
