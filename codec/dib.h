// Picture and sound format records as they sit in recording files and pass between the
// plug-in, the devices and the players, plus the few helpers every 24-bit BGR picture needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kv {

#pragma pack(push, 1)
struct BitmapInfoHeader {
    uint32_t biSize = 40;
    int32_t  biWidth = 0;
    int32_t  biHeight = 0;        // > 0 bottom-up rows, < 0 top-down
    uint16_t biPlanes = 1;
    uint16_t biBitCount = 24;
    uint32_t biCompression = 0;   // FourCC, 0 = uncompressed
    uint32_t biSizeImage = 0;
    int32_t  biXPelsPerMeter = 0;
    int32_t  biYPelsPerMeter = 0;
    uint32_t biClrUsed = 0;
    uint32_t biClrImportant = 0;
};

struct WaveFormatEx {
    uint16_t wFormatTag = 1;      // 1 PCM; this system's own tags: 2 ADPCM, 6 G.726, 7 G.711
    uint16_t nChannels = 1;
    uint32_t nSamplesPerSec = 8000;
    uint32_t nAvgBytesPerSec = 16000;
    uint16_t nBlockAlign = 2;
    uint16_t wBitsPerSample = 16;
    uint16_t cbSize = 0;
};
#pragma pack(pop)
static_assert(sizeof(BitmapInfoHeader) == 40);
static_assert(sizeof(WaveFormatEx) == 18);

constexpr uint32_t MakeFourCC(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}
// "h264" -> its FourCC; texts shorter than four letters are padded with zeros.
constexpr uint32_t FourCC(const char (&s)[5]) { return MakeFourCC(s[0], s[1], s[2], s[3]); }

// From and to the same 40- and 18-byte records declared elsewhere (the plug-in interface's
// BITMAPINFOHEADER and WAVEFORMATEX): same layout, copied byte for byte.
template <class T> BitmapInfoHeader ToBitmapInfoHeader(const T& h)
{
    static_assert(sizeof(T) == sizeof(BitmapInfoHeader));
    BitmapInfoHeader r;
    std::memcpy(static_cast<void*>(&r), &h, sizeof r);
    return r;
}
template <class T> WaveFormatEx ToWaveFormatEx(const T& w)
{
    static_assert(sizeof(T) == sizeof(WaveFormatEx));
    WaveFormatEx r;
    std::memcpy(static_cast<void*>(&r), &w, sizeof r);
    return r;
}
template <class T> T FromBitmapInfoHeader(const BitmapInfoHeader& h)
{
    static_assert(sizeof(T) == sizeof(BitmapInfoHeader));
    T r;
    std::memcpy(static_cast<void*>(&r), &h, sizeof r);
    return r;
}
template <class T> T FromWaveFormatEx(const WaveFormatEx& w)
{
    static_assert(sizeof(T) == sizeof(WaveFormatEx));
    T r;
    std::memcpy(static_cast<void*>(&r), &w, sizeof r);
    return r;
}

// Largest picture side any decoder here accepts; bounds every buffer computed from a header.
constexpr int kMaxPictureSide = 8192;

// Row length of a 24-bit DIB, padded to 4 bytes.
constexpr size_t DibStride(int width) { return (size_t(width > 0 ? width : 0) * 3 + 3) & ~size_t(3); }
constexpr size_t DibImageSize(int width, int height)
{
    return DibStride(width) * size_t(height < 0 ? -int64_t(height) : int64_t(height));
}
// True for a 24-bit picture header with sane dimensions.
bool ValidPictureSize(int width, int height);

// Turns a 24-bit picture by 180 degrees in place (rows swapped end for end, each row reversed):
// the one "mirror" of this system, for live view, recordings and playback alike.
void MirrorDib(uint8_t* bits, int width, int height);
// Reverses every row left to right (pixels of 3 bytes, rows padded to 4).
void MirrorDibRows(uint8_t* bits, int width, int height);
// The same for rows of 24-bit pixels `stride` bytes apart.
void ReversePixelRows(uint8_t* bits, int width, int rows, size_t stride);

// 64-byte aligned buffer (keeps libswscale on its SIMD paths), zero-filled on allocation.
struct AlignedFree { void operator()(uint8_t* p) const { std::free(p); } };
using AlignedBuffer = std::unique_ptr<uint8_t[], AlignedFree>;
AlignedBuffer AllocAligned(size_t size);

}  // namespace kv
