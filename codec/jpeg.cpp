/*
 * JPEG decoding and encoding through libjpeg-turbo's tj API. The decoders share one thread-local
 * decompressor, which is created lazily and discarded after a failed call. Header checks the
 * dimensions before any buffer is sized. DecodeJpegToDib and DecodeJpegToBgr decode into bottom-up
 * BGR with 4-byte padded rows, while JpegPlanesDecoder fills Y plus half-size chroma planes,
 * optionally at a reduced scale. EncodeJpeg makes 4:2:0 pictures with a compressor per call, and
 * SaveJpeg writes them through a temporary file.
 */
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
    // The handle lives until its thread ends, when TjFree destroys it.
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
    // Rejects zero sides and sides above kMaxPictureSide, so callers can size their buffers from w
    // and h.
    return kv::ValidPictureSize(w, h);
}

// Warnings (a cut-off tail, stray bytes) still leave a picture worth showing.
bool Decode(const uint8_t* data, size_t length, uint8_t* dst, int w, int h, size_t stride, bool bottomUp)
{
    tjhandle d = Decompressor();
    if (!d) return false;
    // Rows land at the caller's stride; TJFLAG_BOTTOMUP stores the top picture row last, as a
    // positive-height DIB does.
    const int r = tjDecompress2(d, data, (unsigned long)length, dst, w, int(stride), h, TJPF_BGR,
                                bottomUp ? TJFLAG_BOTTOMUP : 0);
    if (r == 0) return true;
    // The error code must be read before DropDecompressor destroys the handle it is read from.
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
    // ExpectHeight may carry a DIB's sign, so only its magnitude is compared; 0 skips the check.
    if (ExpectHeight != 0 && std::abs(ExpectHeight) != h) return false;
    const size_t stride = kv::DibStride(w);
    // A 641x480 picture needs a stride of 1924 bytes (641 * 3 = 1923, rounded up to 4), so 923,520
    // bytes in all.
    if (stride * size_t(h) > DestCapacity) return false;
    if (!Decode(Data, size_t(Length), Dest, w, h, stride, true)) return false;
    // Turn clear: the picture turned by 180 degrees (bottom-up rows read top-down, each reversed).
    if (!Turn) kv::MirrorDib(Dest, w, h);
    return true;
}

namespace kv {

JpegPlanesDecoder::JpegPlanesDecoder() = default;
JpegPlanesDecoder::~JpegPlanesDecoder() = default;

bool JpegPlanesDecoder::Decode(const uint8_t* data, size_t length, YuvView& out, int expectWidth, int expectHeight,
                               int leastWidth, int leastHeight)
{
    have_ = false;
    int w = 0, h = 0, sub = 0, cs = 0;
    // Keeps the length within the signed 32-bit range before the unsigned long casts below.
    if (!data || length == 0 || length > 0x7FFFFFFFu) return false;
    tjhandle d = Decompressor();
    if (!d) return false;
    if (tjDecompressHeader3(d, data, (unsigned long)length, &w, &h, &sub, &cs) != 0) {
        DropDecompressor();
        return false;
    }
    // CMYK and YCCK pictures have four components and no Y, Cb and Cr planes to fill.
    if (!ValidPictureSize(w, h) || cs == TJCS_CMYK || cs == TJCS_YCCK) return false;
    if (expectWidth > 0 && expectWidth != w) return false;
    if (expectHeight != 0 && std::abs(expectHeight) != h) return false;
    const int fullW = w, fullH = h;
    // Among the library's factors below 1, the factor kept is the one whose result meets the least
    // size in both sides with fewer pixels than the best so far. For example, 1/2 turns 1920x1080
    // into 960x540.
    if (leastWidth > 0 && leastHeight > 0 && (leastWidth < w || leastHeight < h)) {
        int n = 0;
        const tjscalingfactor* f = tjGetScalingFactors(&n);
        for (int i = 0; f && i < n; ++i) {
            if (f[i].num >= f[i].denom) continue;
            const int sw = TJSCALED(fullW, f[i]), sh = TJSCALED(fullH, f[i]);
            if (sw >= leastWidth && sh >= leastHeight && int64_t(sw) * sh < int64_t(w) * h) {
                w = sw;
                h = sh;
            }
        }
    }
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const bool gray = sub == TJSAMP_GRAY || cs == TJCS_GRAY;
    // Chroma as the picture codes it: straight into the planes for 4:2:0 and 4:2:2, else into a
    // buffer of its own for resampling.
    const int pw = gray ? 0 : tjPlaneWidth(1, w, sub), ph = gray ? 0 : tjPlaneHeight(1, h, sub);
    // Direct means the coded chroma is already (w + 1) / 2 wide and either half height (4:2:0) or
    // full height (4:2:2); the planes are then prepared with ph chroma rows.
    const bool direct = !gray && pw == cw && (ph == ch || ph == h);
    if (!planes_.Prepare(w, h, true, direct ? ph : 0)) return false;
    const YuvView& v = planes_.View();
    unsigned char* dst[3] = {const_cast<uint8_t*>(v.y), const_cast<uint8_t*>(v.u), const_cast<uint8_t*>(v.v)};
    int strides[3] = {v.yStride, v.uvStride, v.uvStride};
    if (!gray && !direct) {
        if (pw <= 0 || ph <= 0) return false;
        // U and then V of the coded layout, each pw by ph bytes.
        native_.resize(2 * size_t(pw) * size_t(ph));
        dst[1] = native_.data();
        dst[2] = native_.data() + size_t(pw) * ph;
        strides[1] = strides[2] = pw;
    }
    if (tjDecompressToYUVPlanes(d, data, (unsigned long)length, dst, w, strides, h, 0) != 0) {
        const bool warning = tjGetErrorCode(d) == TJERR_WARNING;
        DropDecompressor();
        // A warning still leaves planes worth showing; dropping the handle only affects the next
        // picture.
        if (!warning) return false;
    }
    if (gray) {
        for (int r = 0; r < ch; ++r) {
            std::memset(const_cast<uint8_t*>(v.u) + size_t(r) * v.uvStride, 128, size_t(cw));
            std::memset(const_cast<uint8_t*>(v.v) + size_t(r) * v.uvStride, 128, size_t(cw));
        }
    } else if (!direct) {
        // 4:4:4, 4:4:0, 4:1:1: the nearest coded sample of each 4:2:0 one.
        for (int r = 0; r < ch; ++r) {
            // Nearest-sample mapping: for 4:4:4 with ph = 2 * ch and pw = 2 * cw, chroma row r
            // reads coded row 2r and column x reads coded column 2x.
            const int sr = int(int64_t(r) * ph / ch);
            uint8_t* du = const_cast<uint8_t*>(v.u) + size_t(r) * v.uvStride;
            uint8_t* dv = const_cast<uint8_t*>(v.v) + size_t(r) * v.uvStride;
            const uint8_t* su = dst[1] + size_t(sr) * pw;
            const uint8_t* sv = dst[2] + size_t(sr) * pw;
            for (int x = 0; x < cw; ++x) {
                const int sx = int(int64_t(x) * pw / cw);
                du[x] = su[sx];
                dv[x] = sv[sx];
            }
        }
    }
    // 4:2:2: every other chroma row is the 4:2:0 picture's.
    if (direct && ph == h && ph != ch) planes_.view_.uvStride *= 2;
    out = planes_.View();
    have_ = true;
    return true;
}

bool JpegPlanesDecoder::TakePicture(YuvPicture& to)
{
    if (!have_) return false;
    // Once per successful Decode: have_ clears, so a second call answers false until the next
    // Decode succeeds.
    to.Swap(planes_);
    have_ = false;
    return true;
}

}  // namespace kv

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
    // A compressor is made for each call and freed by TjHandle on every return path.
    TjHandle c(tjInitCompress());
    if (!c) return false;
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    const int r = tjCompress2(static_cast<tjhandle>(c.get()), bgr, width, int(stride), std::abs(height),
                              TJPF_BGR, &buf, &size, TJSAMP_420, quality,
                              bottomUp ? TJFLAG_BOTTOMUP : 0);
    if (r == 0 && buf) out.assign(buf, buf + size);
    // The library allocates the output buffer, and it is freed even when compression failed.
    if (buf) tjFree(buf);
    return r == 0;
}

bool SaveJpeg(const std::string& path, const uint8_t* bgr, int width, int height, size_t stride,
              bool bottomUp, int quality)
{
    std::vector<uint8_t> data;
    if (!EncodeJpeg(bgr, width, height, stride, bottomUp, data, quality)) return false;
    // The path itself is only touched by the rename, after the data has been written and the file
    // closed; on any failure the temporary file is removed.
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
