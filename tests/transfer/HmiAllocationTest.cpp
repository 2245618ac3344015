// The HMI calls when an allocation on the calling thread fails: each of its
// allocations in turn is made to fail, and the call reports it in the form
// that call promises (the uploads a plain 1 with last error 61439 for an
// exception; the downloads always a packed value; the ping its bare result
// class), hands out no buffer with a failure, and leaves the line usable.
//
// This program replaces the global allocation functions, so it is a program
// of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "KivErrors.h"
#include "TransferFixture.h"

namespace {

// The count-th allocation from the arming on, on the arming thread, fails.
thread_local long failAt = 0;
thread_local long allocations = 0;
thread_local bool failed = false;

void Arm(long count) {
  allocations = 0;
  failed = false;
  failAt = count;
}

bool Disarm() {
  failAt = 0;
  return failed;
}

void* Allocate(std::size_t size) {
  if (failAt > 0 && ++allocations == failAt) {
    failed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* AllocateNoThrow(std::size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace {

using namespace transfertest;

constexpr uint32_t kPlainFailure = 1;

struct HmiCall {
  const char* name;
  // Runs the call (allocating nothing of its own); *buffer receives an
  // uploaded buffer, if any.
  std::function<uint32_t(CKivManager&, const std::string& file, uint8_t** buffer)> call;
  enum Form {
    kPacked,           // every failure is a packed value
    kPlainException,   // a plain 1 means an exception: last error 61439
    kBareResultClass,  // returns the job's result class itself
  } form;
};

TEST(HmiAllocation, EveryFailedAllocationEndsInTheCallsOwnForm) {
  ManagerOnLine m;
  ASSERT_TRUE(m.Open()) << m.line().Error() << " " << m.manager().GetLastKivError();
  const Bytes name{'D', 'B', '1', '7'};
  const std::string file = ::testing::TempDir() + "kiv_hmi_alloc_" + std::to_string(::getpid());
  std::ofstream(file, std::ios::binary) << std::string(300, 'x');
  const std::string uploaded = file + ".up";
  const Bytes block = Pattern(300);

  const std::vector<HmiCall> calls = {
      {"HMI_Buffer_Upload",
       [](CKivManager& k, const std::string&, uint8_t** buffer) {
         uint32_t length = 0;
         return k.HMI_Buffer_Upload(2, 0, buffer, &length, "DB17");
       },
       HmiCall::kPlainException},
      {"HMI_File_Upload",
       [&uploaded](CKivManager& k, const std::string&, uint8_t**) {
         return k.HMI_File_Upload(2, 0, uploaded.c_str(), "DB17");
       },
       HmiCall::kPlainException},
      {"HMI_Buffer_Download",
       [&block](CKivManager& k, const std::string&, uint8_t**) {
         return k.HMI_Buffer_Download(2, 0, block.data(), static_cast<uint32_t>(block.size()),
                                      "DB17");
       },
       HmiCall::kPacked},
      {"HMI_File_Download",
       [](CKivManager& k, const std::string& f, uint8_t**) {
         return k.HMI_File_Download(2, 0, f.c_str(), "DB17");
       },
       HmiCall::kPacked},
      {"HMI_Ping", [](CKivManager& k, const std::string&, uint8_t**) { return k.HMI_Ping(2, 0); },
       HmiCall::kBareResultClass},
  };
  for (const HmiCall& c : calls) {
    SCOPED_TRACE(c.name);
    for (long count = 1;; ++count) {
      SCOPED_TRACE(count);
      m.station().SetBlock(name, block);  // every call meets the same block
      uint8_t* buffer = nullptr;
      Arm(count);
      const uint32_t result = c.call(m.manager(), file, &buffer);
      const bool hit = Disarm();
      if (!hit) {
        EXPECT_EQ(result, 0u) << std::hex << result;
        KivFreeBuffer(buffer);
        break;
      }
      if (result == kPlainFailure) {
        EXPECT_NE(c.form, HmiCall::kPacked) << "a plain 1 where a packed value is due";
        // A bare result class comes with the code of the failed step (769
        // when the job could not be created).
        if (c.form == HmiCall::kPlainException) {
          EXPECT_EQ(m.manager().GetLastKivError(), kiv::kErrException);
        }
      } else {
        EXPECT_NE(result, 0u);
        // 1 with a code, or 2 with the system code of a file operation.
        EXPECT_TRUE(result >> 16 == 1 || result >> 16 == 2) << std::hex << result;
      }
      EXPECT_EQ(buffer, nullptr);
      KivFreeBuffer(buffer);
      ASSERT_LT(count, 100) << "the call never ran without a failed allocation";
    }
  }
  std::remove(file.c_str());
  std::remove(uploaded.c_str());
  EXPECT_NO_VIOLATIONS(m.line());
}

}  // namespace
