// Decoded pictures as 4:2:0 planes, the way the decoders give them: the cells scale them straight
// into their own picture in one pass, and the 24-bit picture is made from them only when
// something asks for it (a snapshot, an alarm picture, motion detection, a re-encoded recording).
#pragma once

#include "dib.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct AVFrame;
struct SwsContext;

namespace kv {

// What keeps a plug-in's picture past the call that hands it over: the library's retain and
// release calls, with the library held loaded while a kept picture needs it.
struct PlanesKeeper {
    void* (*retain)(void* handle) = nullptr;
    void (*release)(void* ref) = nullptr;
    void* handle = nullptr;
    std::shared_ptr<void> library;
};

// Planes of one picture, top row first; chroma ((width + 1) / 2) x ((height + 1) / 2). Borrowed
// from whoever made them: the one view of a picture from the decoders through the plug-in and
// the devices to the cells, players and conversions.
struct YuvView {
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    int yStride = 0;
    int uvStride = 0;
    int width = 0;
    int height = 0;
    // Luma and chroma span 0..255 (JPEG pictures, the plug-in's pictures); else the video range
    // 16..235 of MPEG-4 and H.264.
    bool fullRange = false;
    // Shown (and converted) turned by 180 degrees: the device's "TurnImage" rule, applied by
    // whoever draws or converts rather than by a copy of the planes.
    bool turn = false;
    // The picture's own size when these planes are the picture decoded smaller (0: they are of
    // its own size). Only the cells, which asked for it, take such planes.
    int fullWidth = 0;
    int fullHeight = 0;
    // The decoder's frame the planes point into while the decoder holds it: its references can be
    // moved out (YuvPicture::TakeFrame) instead of copying the planes. Null for any other planes.
    AVFrame* frame = nullptr;
    // Set only during the call that hands a plug-in's picture over: it can be kept from there.
    const PlanesKeeper* keeper = nullptr;

    bool Valid() const;
    // Planes as a plug-in's callback hands them over (full range unless told otherwise).
    static YuvView Of(const uint8_t* y, int yStride, const uint8_t* u, const uint8_t* v, int uvStride, int width,
                      int height, bool fullRange = true);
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
    // Moves the references of the decoder's frame that `view` points into in (that frame is left
    // empty). Allocates only the first time. False when the view has no frame.
    bool TakeFrame(const YuvView& view);

private:
    friend class JpegPlanesDecoder;
    friend bool FramePlanes(AVFrame*, int, int, YuvView&, YuvPicture&, SwsContext**);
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
bool FramePlanes(AVFrame* frame, int width, int height, YuvView& out, YuvPicture& scratch, SwsContext** ctx);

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
    // DIB; turned by 180 degrees when the view says so. False for invalid planes or a failed
    // conversion.
    bool Convert(const YuvView& src, uint8_t* dst, size_t stride, bool bottomUp);

private:
    SwsContext* ctx_ = nullptr;
    int w_ = 0, h_ = 0;
    bool full_ = false;
};

}  // namespace kv
