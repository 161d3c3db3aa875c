// Edge feedback for libFuzzer from a gcc build. gcc has no -fsanitize=fuzzer;
// it can only emit a call to __sanitizer_cov_trace_pc in every basic block
// (-fsanitize-coverage=trace-pc), which the libFuzzer of clang 14 no longer
// reads. This file hashes each call site into an 8-bit counter table and
// registers it the way clang's inline-8bit-counters would, so the engine sees
// new blocks as new features. Comparisons (trace-cmp) go to libFuzzer directly.
// libFuzzer's own definition of __sanitizer_cov_trace_pc is weakened when its
// archive is copied into the build (see CMakeLists.txt), so this one wins.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* begin, uint8_t* end);
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t* begin, const uintptr_t* end);

namespace {

constexpr size_t kSlots = size_t{1} << 16;
uint8_t counters[kSlots];
// libFuzzer insists on one (pc, flags) pair per counter; the "pc" is the slot.
uintptr_t pc_table[2 * kSlots];

__attribute__((constructor)) void RegisterCounters() {
  for (size_t i = 0; i < kSlots; ++i) {
    pc_table[2 * i] = i + 1;
    pc_table[2 * i + 1] = 0;
  }
  __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
  __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kSlots);
}

}  // namespace

extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined, no_sanitize_coverage))
void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  counters[(pc ^ (pc >> 16)) & (kSlots - 1)]++;
}
