// A read of more variables than memory holds fails in order. Its own program,
// so that only here the sanitizers' allocators return null for a request
// they cannot serve instead of ending the process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "JobData.h"
#include "KivErrors.h"
#include "ReadVarService.h"
#include "VarsFixture.h"

extern "C" __attribute__((visibility("default"))) const char*
__asan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "allocator_may_return_null=1";
}
extern "C" __attribute__((visibility("default"))) const char*
__tsan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "allocator_may_return_null=1";
}

namespace {

class ReadVarLimits : public varstest::DirectLine {};

// Caps the address space at its current size plus 4 GiB while it lives, so
// that the allocation fails on any machine, however much memory it has.
class AddressSpaceCap {
 public:
  AddressSpaceCap() {
    unsigned long long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    if (pages == 0 || ::getrlimit(RLIMIT_AS, &saved_) != 0) return;
    rlimit cap = saved_;
    cap.rlim_cur = static_cast<rlim_t>(pages * static_cast<unsigned long long>(::getpagesize()) +
                                       (4ull << 30));
    if (saved_.rlim_max != RLIM_INFINITY && cap.rlim_cur > saved_.rlim_max) return;
    active_ = ::setrlimit(RLIMIT_AS, &cap) == 0;
  }
  ~AddressSpaceCap() {
    if (active_) ::setrlimit(RLIMIT_AS, &saved_);
  }
  AddressSpaceCap(const AddressSpaceCap&) = delete;
  AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

 private:
  rlimit saved_{};
  bool active_ = false;
};

TEST_F(ReadVarLimits, AnUnallocatableCountFailsWith769) {
  KivVarAdrBlock address;
  varstest::SetAddress(address, 10, 0);
  JobData job(kJobReadVar);
  job.data.readVar.varAddresses = &address;  // never read: nothing is sent
  job.data.readVar.varCount = 0xFFFFFFFFu;
  uint32_t code = 0;
  int result = 0;
  {
    AddressSpaceCap cap;
    result = Run<CReadVarService>(job, &code);
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(code, kiv::kErrAllocation);
  EXPECT_EQ(varstest::V(job.data.readVar.varValues), nullptr);
  EXPECT_TRUE(line().MasterFrames().empty());
  EXPECT_NO_VIOLATIONS(line());
  job.data.readVar.varCount = 0;
}

}  // namespace
