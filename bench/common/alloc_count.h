// Counts every call of the malloc family (malloc, calloc, realloc and the aligned ones) made in
// the process, on every thread, by our code and by the libraries alike (operator new goes
// through malloc): the benchmark program that links this file replaces the C library's entry
// points with counting ones. Not under a sanitizer, which brings its own allocator. While
// kvtest::alloc_sites records (tests/support/alloc_sites.h), each call's stack goes to it too.
#pragma once

#include <cstdint>

namespace kvbench {

// False when the count is not kept (sanitizer builds): Allocations() then stays 0.
bool CountingAllocations();
// Calls since the process started.
int64_t Allocations();

}  // namespace kvbench
