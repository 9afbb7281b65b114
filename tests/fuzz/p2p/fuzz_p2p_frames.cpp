// The session frame reader as the library runs it: bytes from a camera, fed in pieces whose
// sizes the input chooses.
#include <cstddef>
#include <cstdint>

#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kv::p2p;
    FrameReader reader({kWelcome, kMsg, kAv, kPing, kPong, kBye});
    size_t at = 0;
    while (at < size) {
        size_t piece = 1 + data[at] % 64;
        ++at;
        if (piece > size - at) piece = size - at;
        bool ok = reader.Feed(data + at, piece);
        at += piece;
        Frame f;
        while (reader.Next(f)) {
            if (!ValidBody(f.type, f.body.data(), f.body.size())) __builtin_trap();
        }
        if (!ok) break;
    }
    return 0;
}
