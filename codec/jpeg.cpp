#include "jpeg.h"

#include <turbojpeg.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

struct TjFree { void operator()(void* h) const { if (h) tjDestroy(static_cast<tjhandle>(h)); } };
using TjHandle = std::unique_ptr<void, TjFree>;

// One decompressor per thread: creating one costs more than decoding a small picture.
TjHandle& DecompressorSlot()
{
    thread_local TjHandle h;
    return h;
}

tjhandle Decompressor()
{
    TjHandle& h = DecompressorSlot();
    if (!h) h.reset(tjInitDecompress());
    return static_cast<tjhandle>(h.get());
}

// A call that fails can leave the decompressor in a state that refuses every later picture
// ("improper call in state ..."): the thread gets a fresh one for its next picture.
void DropDecompressor() { DecompressorSlot().reset(); }

bool Header(const uint8_t* data, size_t length, int& w, int& h, int& cs)
{
    if (!data || length == 0) return false;
    tjhandle d = Decompressor();
    if (!d) return false;
    int sub = 0;
    if (tjDecompressHeader3(d, data, (unsigned long)length, &w, &h, &sub, &cs) != 0) {
        DropDecompressor();
        return false;
    }
    return kv::ValidPictureSize(w, h);
}

// Warnings (a cut-off tail, stray bytes) still leave a picture worth showing.
bool Decode(const uint8_t* data, size_t length, uint8_t* dst, int w, int h, size_t stride, bool bottomUp)
{
    tjhandle d = Decompressor();
    if (!d) return false;
    const int r = tjDecompress2(d, data, (unsigned long)length, dst, w, int(stride), h, TJPF_BGR,
                                bottomUp ? TJFLAG_BOTTOMUP : 0);
    if (r == 0) return true;
    const bool warning = tjGetErrorCode(d) == TJERR_WARNING;
    DropDecompressor();
    return warning;
}

}  // namespace

bool DecodeJpegToDib(const uint8_t* Data, int Length, uint8_t* Dest, size_t DestCapacity, bool Turn,
                     int ExpectWidth, int ExpectHeight)
{
    int w = 0, h = 0, cs = 0;
    if (!Dest || Length <= 0 || !Header(Data, size_t(Length), w, h, cs)) return false;
    if (ExpectWidth > 0 && ExpectWidth != w) return false;
    if (ExpectHeight != 0 && std::abs(ExpectHeight) != h) return false;
    const size_t stride = kv::DibStride(w);
    if (stride * size_t(h) > DestCapacity) return false;
    if (!Decode(Data, size_t(Length), Dest, w, h, stride, true)) return false;
    // Turn clear: the picture turned by 180 degrees (bottom-up rows read top-down, each reversed).
    if (!Turn) kv::MirrorDib(Dest, w, h);
    return true;
}

bool ReadJpegFormat(const uint8_t* Data, int Length, kv::BitmapInfoHeader& Format)
{
    int w = 0, h = 0, cs = 0;
    if (Length <= 0 || !Header(Data, size_t(Length), w, h, cs)) return false;
    Format = kv::BitmapInfoHeader{};
    Format.biWidth = w;
    Format.biHeight = h;
    Format.biBitCount = 24;
    Format.biCompression = kv::FourCC("MJPG");
    Format.biSizeImage = uint32_t(kv::DibImageSize(w, h));
    return true;
}

bool ReadJpegStreamFormat(const std::vector<uint8_t>& Stream, kv::BitmapInfoHeader& Format)
{
    if (Stream.empty() || Stream.size() > size_t(INT32_MAX)) return false;
    return ReadJpegFormat(Stream.data(), int(Stream.size()), Format);
}

namespace kv {

bool DecodeJpegToBgr(const uint8_t* data, size_t length, std::vector<uint8_t>& bgr, BitmapInfoHeader& format)
{
    int w = 0, h = 0, cs = 0;
    if (!Header(data, length, w, h, cs)) return false;
    const size_t stride = DibStride(w);
    bgr.assign(stride * size_t(h), 0);
    if (!Decode(data, length, bgr.data(), w, h, stride, true)) return false;
    format = BitmapInfoHeader{};
    format.biWidth = w;
    format.biHeight = h;
    format.biSizeImage = uint32_t(bgr.size());
    return true;
}

bool EncodeJpeg(const uint8_t* bgr, int width, int height, size_t stride, bool bottomUp,
                std::vector<uint8_t>& out, int quality)
{
    if (!bgr || !ValidPictureSize(width, height) || stride < size_t(width) * 3) return false;
    TjHandle c(tjInitCompress());
    if (!c) return false;
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    const int r = tjCompress2(static_cast<tjhandle>(c.get()), bgr, width, int(stride), std::abs(height),
                              TJPF_BGR, &buf, &size, TJSAMP_420, quality,
                              bottomUp ? TJFLAG_BOTTOMUP : 0);
    if (r == 0 && buf) out.assign(buf, buf + size);
    if (buf) tjFree(buf);
    return r == 0;
}

bool SaveJpeg(const std::string& path, const uint8_t* bgr, int width, int height, size_t stride,
              bool bottomUp, int quality)
{
    std::vector<uint8_t> data;
    if (!EncodeJpeg(bgr, width, height, stride, bottomUp, data, quality)) return false;
    const std::string tmp = path + ".part";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace kv
