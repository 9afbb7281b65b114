/*
 * Hands out a recording's stored video samples and audio blocks one at a time, undecoded, through
 * kv::AviFile. Open copies the stream descriptions and sizes both buffers. Close resets every
 * figure, and Open calls it first. Video and audio keep separate cursors, where -1 means ended.
 * Reads answer pointers into buffers this object owns, and the next read of the same kind
 * overwrites them.
 */
#include "avi_reader2.h"

#include <cstring>

namespace {
// A visual object sequence or object start, or a VOP header coding an I-VOP.
bool IsMpeg4KeyFrame(const uint8_t* p, int64_t n)
{
    // A negative or short read count fails here; p[4] < 64 means the byte's top two bits are zero.
    if (n < 4 || p[0] != 0 || p[1] != 0 || p[2] != 1) return false;
    if (p[3] == 0xB3 || p[3] == 0x00) return true;
    return (p[3] == 0xB6 || p[3] == 0xB0) && n >= 5 && p[4] < 64;
}
}  // namespace

bool TAviReader2::Open(const std::string& FileName)
{
    Close();
    if (FFile.Open(FileName) != kv::AviFile::OpenResult::Ok) return false;
    const auto& v = FFile.Video();
    if (v.present) {
        FVideoFormat = FFile.VideoFormat();
        FVideoKind = kv::AviVideoKind(v.handler, FVideoFormat.biCompression);
        if (FVideoKind == 0) { Close(); return false; }
        FVideoHandler = int32_t(v.handler);
        FFrames = int32_t(FFile.VideoLength());
        FFps = FFile.Fps();
        FVideoPos = FFrames > 0 ? 0 : -1;
        // Sized from the index, never from the header's picture size.
        FFrame.resize(FFile.LargestVideoSample());
    }
    const auto& a = FFile.Audio();
    if (a.present) {
        FAudioFormat = FFile.AudioFormat();
        FAudioHandler = int32_t(a.handler);
        FSamples = int32_t(FFile.AudioLength());
        FAudioType = kv::AviSoundKind(true, a.handler, FAudioFormat);
        // An audio kind this reader cannot cut into blocks sends no audio; the control packet
        // still describes the stream.
        FAudioPos = (FAudioType >= 0 && FSamples > 0) ? 0 : -1;
        // 1024 bytes is the largest cap ReadAudioBlock passes (type 4), so every block fits.
        FAudio.resize(1024);
    }
    FTurned = FFile.TextValue("TURNIMAGE:") == "1";
    return true;
}

void TAviReader2::Close()
{
    FFile.Close();
    FVideoKind = 0;
    FAudioType = -1;
    FVideoHandler = FAudioHandler = -1;
    FFrames = FSamples = 0;
    FFps = 25;
    FVideoFormat = {};
    FAudioFormat = {};
    FVideoPos = FAudioPos = -1;
    FTurned = false;
}

const uint8_t* TAviReader2::ReadVideoFrame(int& Size, int& Index)
{
    Size = 0;
    Index = -1;
    if (FVideoPos < 0 || FVideoPos >= FFrames) { FVideoPos = -1; return nullptr; }
    for (;;) {
        int64_t n = FFile.ReadVideo(FVideoPos, FFrame.data(), FFrame.size());
        if (n < 0) n = 0;
        // Samples of one byte or less are skipped, and so are failed reads, which count as 0. The
        // last sample is answered whatever its size. FVideoPos is not advanced, so a second call
        // without SeekVideo reads the same sample.
        if (n > 1 || FVideoPos >= FFrames - 1) {
            Size = int(n);
            Index = FVideoPos;
            return FFrame.data();
        }
        ++FVideoPos;
    }
}

void TAviReader2::SeekVideo(int Index, bool KeyFrame)
{
    FVideoPos = (Index >= -1 && Index <= FFrames - 2) ? Index : -1;
    if (!KeyFrame || FVideoPos < 0) return;
    int64_t first = FFile.FindVideo(FVideoPos, +1, 0);
    if (first < 0) return;
    std::vector<uint8_t> head(8);
    // Walks back from the sample FindVideo answers toward sample 0. The first sample whose leading
    // bytes pass IsMpeg4KeyFrame becomes the position; when none passes, the position stays at
    // Index.
    for (int64_t i = first; i >= 0; --i) {
        int64_t n = FFile.ReadVideo(i, head.data(), head.size());
        if (IsMpeg4KeyFrame(head.data(), n)) { FVideoPos = int(i); return; }
    }
}

const uint8_t* TAviReader2::ReadAudioBlock(int& Size)
{
    Size = 0;
    if (FAudioPos < 0 || FAudioPos >= FSamples) { FAudioPos = -1; return nullptr; }
    int bps = FAudioFormat.wBitsPerSample ? FAudioFormat.wBitsPerSample : 1;
    int64_t count = 0;
    size_t cap = 0;
    switch (FAudioType) {
        case 0: count = 256; cap = 256; break;
        case 3: count = 60 / bps; cap = 60; break;
        case 4: count = 256; cap = 1024; break;
        case 6: count = 352 / bps; cap = 44; break;
        case 7: count = 1312 / bps; cap = 164; break;
        default: FAudioPos = -1; return nullptr;
    }
    // A sample width above the numerator would ask for nothing, such as 64 bits for type 3 (60 /
    // 64 = 0), so at least one sample is asked for.
    if (count <= 0) count = 1;
    size_t bytes = 0;
    int64_t samples = 0;
    // A failed or empty read answers null without setting the position to -1, so AudioEnded stays
    // false.
    if (!FFile.ReadAudio(FAudioPos, count, FAudio.data(), cap, bytes, samples) || samples <= 0) {
        return nullptr;
    }
    FAudioPos += int(samples);
    Size = int(bytes);
    return FAudio.data();
}

void TAviReader2::SeekAudio(int Position)
{
    FAudioPos = (Position >= -1 && Position <= FSamples - 2) ? Position : -1;
}

int64_t TAviReader2::GetVideoTime() const
{
    return FFps > 0 ? int64_t(FVideoPos) * 1000 / FFps : 0;
}

int64_t TAviReader2::GetAudioTime() const
{
    // A header with no byte rate has no time; it never divides by zero.
    if (FAudioFormat.nAvgBytesPerSec == 0) return 0;
    // E.g. position 8000 with 16-bit samples at 16000 bytes per second: 8000*1000*16/16000/8 =
    // 1000 ms.
    return int64_t(FAudioPos) * 1000 * FAudioFormat.wBitsPerSample / FAudioFormat.nAvgBytesPerSec / 8;
}
