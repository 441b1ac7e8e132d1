// The libFuzzer entry of one target; FUZZ_TARGET names its body in
// targets.h. A failed check aborts, which libFuzzer records as a crash and
// saves the input.
#include <cstdio>
#include <cstdlib>

#ifdef FUZZ_WHOLE_RUN
#include "run_target.h"
#else
#include "targets.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const char* failure = fuzz::FUZZ_TARGET(data, size)) {
    std::fprintf(stderr, "check failed: %s\n", failure);
    std::abort();
  }
  return 0;
}
