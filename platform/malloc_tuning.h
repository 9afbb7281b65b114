#pragma once
// malloc for a program that runs for days: its arenas bounded, the free pages inside them given back.

namespace kv {

// The C library gives threads that allocate at the same time arenas of their own, up to eight per
// core, and memory freed into one arena serves only that arena's threads: a program whose threads
// come and go (stream threads at each reconnect, a picture thread per alarm) spreads its heap over
// them all, and the free parts of each stay held. A few arenas serve the program's threads as
// well (its steady paths do not allocate per frame).
// Large blocks (decoders set up at each connect, pictures and their images at each alarm) are
// mapped on their own and unmapped whole when freed. The C library does so at first, but raises
// its threshold to the size of each mapped block freed, up to 32 MB, after which such blocks
// land inside the arenas between smaller ones that live on and leave holes the next round's
// blocks do not fit: a fixed threshold keeps them out.
// Called first in main, before any thread exists: the C library fixes its arena bound when it
// makes the first arena beyond the main one. Nothing under a sanitizer, which brings its own
// allocator.
void SetUpMalloc();

// The arena bound and the size from which a block is mapped on its own, as SetUpMalloc sets them.
constexpr int kMallocArenas = 2;
constexpr int kMallocMapThreshold = 128 * 1024;

// The arenas malloc has made so far, the main one included (0 under a sanitizer).
int MallocArenas();

// Gives the whole free pages inside malloc's arenas back to the system (malloc_trim). malloc
// itself returns only what is free at the top of an arena: what a storm of alarms or a reconnect
// round freed below memory still in use stays resident otherwise.
void ReleaseFreeHeap();

}  // namespace kv
