/*
 * Applies the malloc settings from the header, counts the arenas malloc has made and returns free
 * pages to the system; under ASan or TSan each function does nothing or returns 0.
 */
#include "platform/malloc_tuning.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_OWN_ALLOCATOR 1
#endif

namespace kv {

void SetUpMalloc() {
#ifndef KV_OWN_ALLOCATOR
    mallopt(M_ARENA_MAX, kMallocArenas);
    mallopt(M_MMAP_THRESHOLD, kMallocMapThreshold);
#endif
}

int MallocArenas() {
#ifdef KV_OWN_ALLOCATOR
    return 0;
#else
    // malloc_info lists one <heap> per arena.
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    if (!f) return 0;
    malloc_info(0, f);
    std::fclose(f);
    int n = 0;
    // Each "<heap nr=" in malloc_info's XML counts one arena; ++p steps past the match.
    for (const char* p = text; p && (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++n;
    std::free(text);
    return n;
#endif
}

void ReleaseFreeHeap() {
#ifndef KV_OWN_ALLOCATOR
    malloc_trim(0);
#endif
}

}  // namespace kv
