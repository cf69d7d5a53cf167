/* Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc: the compiler
   calls this at the start of every basic block of the instrumented code. Each
   block is named by a hash of its return address, and the pair (previous block,
   this block) counts one hit in AFL++'s shared map, as AFL's own instrumentation
   does. Built without the coverage flag itself. */
#include <stdint.h>

extern uint8_t* __afl_area_ptr;

/* AFL++'s default map size, which its run-time library provides. */
#define TALMORO_AFL_MAP_SIZE (1u << 16)

static __thread uintptr_t previous_block;

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc(void) {
  uintptr_t block = (uintptr_t)__builtin_return_address(0);
  block = ((block >> 4) ^ (block << 8)) & (TALMORO_AFL_MAP_SIZE - 1);
  __afl_area_ptr[block ^ previous_block]++;
  previous_block = block >> 1;
}
