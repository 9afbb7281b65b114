// Decoded pictures as 4:2:0 planes, the way the decoders give them: the cells scale them straight
// into their own picture in one pass, and the 24-bit picture is made from them only when
// something asks for it (a snapshot, an alarm picture, motion detection, a re-encoded recording).
#pragma once

#include "dib.h"

#include <cstddef>
#include <cstdint>

struct AVFrame;
struct SwsContext;

namespace kv {

// Planes of one picture, top row first; chroma ((width + 1) / 2) x ((height + 1) / 2). Borrowed
// from whoever made them. fullRange: luma and chroma span 0..255 (JPEG pictures); else the
// video range 16..235 of MPEG-4 and H.264.
struct YuvView {
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    int yStride = 0;
    int uvStride = 0;
    int width = 0;
    int height = 0;
    bool fullRange = false;
    bool Valid() const;
};

// A decoded picture kept past its decoder's next call without a copy: the decoder moves its frame
// reference or swaps its buffer in (no allocation once both sides have held a picture of the
// size). Not copyable; CopyFrom copies explicitly.
class YuvPicture {
public:
    YuvPicture();
    ~YuvPicture();
    YuvPicture(const YuvPicture&) = delete;
    YuvPicture& operator=(const YuvPicture&) = delete;

    const YuvView& View() const { return view_; }
    bool Empty() const { return !view_.Valid(); }
    void Reset();   // lets the picture go (the buffer stays for the next one)
    // Copies the planes into an own buffer (kept when it is large enough).
    bool CopyFrom(const YuvView& src);
    // Swaps pictures with `other` (nothing is copied or allocated).
    void Swap(YuvPicture& other);
    // Moves the references of a decoder's frame in (the frame is left empty); `view` are its
    // planes as the decoder hands them out. Allocates only the first time.
    bool TakeFrame(AVFrame* frame, const YuvView& view);

private:
    friend class JpegPlanesDecoder;
    friend bool FramePlanes(const AVFrame*, int, int, YuvView&, YuvPicture&, SwsContext**);
    // Room for width x height planes in buf_ (rows aligned for the scalers); the view's pointers
    // are set for those planes. chromaRows: rows of each chroma plane when more than the view's
    // (4:2:2 pictures, read as every other row); 0 for the view's own.
    bool Prepare(int width, int height, bool fullRange, int chromaRows = 0);

    AVFrame* frame_ = nullptr;   // a decoder's frame moved in (references its buffers)
    AlignedBuffer buf_;          // own planes: Y, then U, then V
    size_t bufSize_ = 0;
    YuvView view_;
};

// The planes of a decoded FFmpeg frame at width x height: the frame's own when it is 4:2:0 of
// that size (rows below it, such as the coded 1088 of a 1080-line picture, left out), else scaled
// (or converted) into `scratch` with the context kept in *ctx. False when it cannot be made.
bool FramePlanes(const AVFrame* frame, int width, int height, YuvView& out, YuvPicture& scratch, SwsContext** ctx);

// 4:2:0 planes into a 24-bit BGR picture with one libswscale context kept between calls (made
// again when a size or the range changes). Full-range planes take the BT.601 full-range
// conversion; video-range planes libswscale's default, as the decoders converted before.
class YuvToBgr {
public:
    YuvToBgr() = default;
    ~YuvToBgr();
    YuvToBgr(const YuvToBgr&) = delete;
    YuvToBgr& operator=(const YuvToBgr&) = delete;
    // Rows of `stride` bytes in dst (at least width x 3); bottomUp: the last row first, as in a
    // DIB. False for invalid planes or a failed conversion.
    bool Convert(const YuvView& src, uint8_t* dst, size_t stride, bool bottomUp);

private:
    SwsContext* ctx_ = nullptr;
    int w_ = 0, h_ = 0;
    bool full_ = false;
};

}  // namespace kv
