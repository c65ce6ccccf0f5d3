// The Linux layer answering on one fixture machine's /proc and /sys tree
// (<dir>/machine/proc*, <dir>/machine/sys), with the memory reads forgotten
// between tests so that each test sees only its own tree.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/native_calls.h"
#include "platform/linux/api/memory.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/nt_records.h"

namespace zelktest {

class MemoryFixtureMachineBase : public ::testing::Test {
 protected:
  explicit MemoryFixtureMachineBase(std::string fixture_dir) : machine_(std::move(fixture_dir) + "/machine/") {}

  void SetUp() override {
    UseProc("proc.0");
    zelkplat::linux_layer::internal::ResetMemoryStateForTesting();
  }
  void TearDown() override {
    zelkplat::linux_layer::SetRootsForTesting(nullptr, nullptr);
    zelkplat::linux_layer::internal::ResetMemoryStateForTesting();
  }
  // Answers from <machine>/<proc> from now on; the next query reads again.
  void UseProc(const char* proc) {
    zelkplat::linux_layer::SetRootsForTesting((machine_ + proc).c_str(), (machine_ + "sys").c_str());
    zelkplat::linux_layer::internal::ForgetRecentMemoryReadsForTesting();
  }
  // One successful query of `info_class` into a record of `size` bytes,
  // prefilled with 0xAB so that an unwritten field shows.
  static std::vector<unsigned char> Query(ULONG info_class, std::size_t size) {
    std::vector<unsigned char> record(size, 0xAB);
    ULONG returned = 0;
    const NTSTATUS status = ZBZwQuerySystemInformation(info_class, record.data(), static_cast<ULONG>(size), &returned);
    EXPECT_EQ(status, zelkplat::nt::kStatusSuccess) << "class " << info_class;
    EXPECT_EQ(returned, size);
    return record;
  }

 private:
  std::string machine_;
};

}  // namespace zelktest
