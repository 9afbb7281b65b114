// Any bytes as an alarm sound file: the WAVE reader must answer or refuse, never read outside
// its buffer.
#include "alarms/play_snd_thread.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TPcmSound s;
    if (ParseWav(data, size, s)) {
        volatile uint8_t sink = 0;
        for (uint8_t b : s.Data) sink = sink ^ b;
        (void)sink;
    }
    return 0;
}
