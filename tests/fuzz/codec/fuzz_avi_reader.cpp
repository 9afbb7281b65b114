// Any bytes as a recording file: the RIFF reader must answer or refuse, never read or write
// outside its buffers.
#include "codec/avi_reader.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kv::AviFile f;
    if (f.OpenMemory(data, size) != kv::AviFile::OpenResult::Ok) return 0;
    std::vector<uint8_t> buf(4096);
    for (int64_t i = 0; i < f.VideoLength() && i < 1000; ++i) {
        f.ReadVideo(i, buf.data(), buf.size());
        f.FindVideo(i, 1, 1);
        f.FindVideo(i, -1, 0);
    }
    size_t bytes = 0;
    int64_t samples = 0;
    for (int64_t pos = 0; pos < f.AudioLength() && pos < 100000; pos += samples > 0 ? samples : 1)
        if (!f.ReadAudio(pos, 256, buf.data(), 256, bytes, samples)) break;
    for (int64_t i = 0; i < f.TextLength() && i < 100; ++i) f.TextAt(i, 1300);
    f.TextValue("TURNIMAGE:");
    (void)kv::AviVideoKind(f.Video().handler, f.VideoFormat().biCompression);
    (void)kv::AviSoundKind(f.Audio().present, f.Audio().handler, f.AudioFormat());
    (void)f.Fps();
    return 0;
}
