// One FFmpeg video decoder (H.264 or MPEG-4 part 2) giving pictures of a fixed size, as 4:2:0
// planes straight from the decoder or as 24-bit BGR DIBs. One thread, low delay, one picture per
// access unit, so pictures never lag their samples.
#pragma once

#include "dib.h"
#include "yuv_picture.h"

#include <cstdint>
#include <memory>

namespace kv {

class VideoDecoder {
public:
    enum class Codec { H264, Mpeg4 };

    VideoDecoder();
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // Opens the decoder. The picture is always width x |height| (a coded 1088 is cropped to
    // 1080, other sizes are scaled); rows bottom-up when `bottomUp`. False for a size outside
    // 1..8192 or when FFmpeg has no such decoder.
    bool Open(Codec codec, int width, int height, bool bottomUp = true);
    void Close();
    bool IsOpen() const;

    // Decodes one sample. With `convert` clear the picture is decoded but not converted (fast
    // skipping while seeking). Answers the picture (stride x height bytes, valid until the next
    // call) or null when the sample gave none.
    const uint8_t* Decode(const uint8_t* data, size_t size, bool convert = true);
    void Flush();      // forget references, e.g. before decoding from another key frame

    // Decodes one sample into planes, with no colour conversion: the decoder's own picture when
    // it is 4:2:0 of the opened size (a coded 1088 is read as its top 1080 rows), else scaled
    // into a buffer of the decoder. With `show` clear non-reference pictures are skipped. The
    // planes stay valid until the next call, or until TakePicture moves them out. False when the
    // sample gave no picture.
    bool DecodePlanes(const uint8_t* data, size_t size, YuvView& out, bool show = true);
    // Moves the picture of the last DecodePlanes into `to`, which lets go of what it held;
    // nothing is copied. False when there is none.
    bool TakePicture(YuvPicture& to);

    int Width() const;
    int Height() const;
    size_t Stride() const { return DibStride(Width()); }
    size_t ImageSize() const { return Stride() * size_t(Height()); }
    uint8_t* Picture();   // the output buffer (mirrored in place by readers)

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

// Key-frame tests on stored samples.
bool IsMpeg4KeyFrame(const uint8_t* data, size_t size);   // holds an I-VOP
bool IsH264KeyFrame(const uint8_t* data, size_t size);    // holds an IDR slice or an SPS

}  // namespace kv
