// Counts every call of the malloc family (malloc, calloc, realloc and the aligned ones) made in
// the process, on every thread, by our code and by the libraries alike (operator new goes
// through malloc): the benchmark program that links this file replaces the C library's entry
// points with counting ones. Not under a sanitizer, which brings its own allocator.
#pragma once

#include <cstdint>

namespace kvbench {

// False when the count is not kept (sanitizer builds): Allocations() then stays 0.
bool CountingAllocations();
// Calls since the process started.
int64_t Allocations();

}  // namespace kvbench

namespace kvbench {
// Where the allocations come from (a diagnostic, with KV_ALLOC_SITES=N set): from RecordSites(true)
// on, every call's stack is counted; PrintSites prints to stderr the N commonest stacks of each
// owner below (ours and Qt's first), symbolised with file and line where the library has them, each
// with its count per frame over Frames.
void RecordSites(bool On);
void PrintSites(int Top, double Frames);
// The recorded allocations by whose they are: the decoders' own (FFmpeg's, and libjpeg-turbo's,
// which sets up its work memory for every picture), OpenSSL's records, Qt's painting
// and text (the widget repaint included), and the rest, ours (our code, or a library called
// directly by it for us). Counts since RecordSites(true).
struct SiteSplit {
    int64_t decoders = 0, openssl = 0, qt = 0, ours = 0;
};
SiteSplit SplitSites();
}  // namespace kvbench
