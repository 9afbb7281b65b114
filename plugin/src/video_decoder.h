// H.264 decoding through libavcodec, frame by frame: one thread, low delay, one picture per
// access unit, delivered as 4:2:0 planes straight from the decoder's picture (no copy).
#pragma once

#include "codec/yuv_picture.h"
#include "deinterlacer.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct AVCodecContext;
struct AVPacket;
struct AVBufferRef;

namespace kv {
class JpegPlanesDecoder;
}

// The decoder of streams with marker 0x80 (and of dev_DecodeOneFrame2 with Width 128).
class CVideoDecoder {
public:
    CVideoDecoder();
    virtual ~CVideoDecoder();
    CVideoDecoder(const CVideoDecoder&) = delete;
    CVideoDecoder& operator=(const CVideoDecoder&) = delete;

    // Makes the decoder instance (under the process-wide lock) for pictures up to Width x Height.
    bool Init(int Width, int Height);
    bool Ready() const { return ctx_ != nullptr; }

    // Feeds one access unit; Len 0 drains and resets the decoder. True when a picture came out
    // (the last one when the unit held several): planes taken full range, as the plug-in converts
    // them, valid until the decoder's next call or its end; Out.frame is the decoder's own
    // picture, null when the planes point into the deinterlaced frame. A picture a little taller or wider than
    // FitWidth x FitHeight (within the 16-line macroblock padding: 1088 against 1080) is cut to
    // that size; any other size is returned as decoded, for the caller to treat as a new format.
    // Without a fit size a picture 192 lines high is cut to 180.
    bool Decode(const uint8_t* Data, int Len, kv::YuvView& Out, int FitWidth = 0, int FitHeight = 0);

    // A reference to a picture of Out, which keeps its planes valid and unchanged (decoded
    // pictures are never written again once out) until ReleasePicture, from any thread, even
    // after the decoder is gone. The picture's references move into a holder taken from a pool
    // (its frame is left empty: the decoder no longer needs it), so keeping every picture
    // allocates nothing. Null when it cannot be made.
    static void* RetainPicture(const kv::YuvView& Out);
    // The same for the last picture of a JPEG decoder, whose buffer moves into the holder.
    static void* RetainJpeg(kv::JpegPlanesDecoder& Decoder);
    static void ReleasePicture(void* Ref);

private:
    bool Receive(kv::YuvView& out, int fitW, int fitH, bool& got);
    bool TakePicture(AVFrame* f, kv::YuvView& out, int fitW, int fitH);
    bool FeedPacket(const uint8_t* data, int len);

    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;              // receives
    AVFrame* held_ = nullptr;               // the picture the last planes point into
    AVPacket* packet_ = nullptr;
    AVBufferRef* input_ = nullptr;          // padded input, reused while nobody else holds it
    std::unique_ptr<CDeinterlacer> deint_;  // made on the first field-coded picture
    std::vector<uint8_t> woven_;            // the deinterlacer's frame
};

// The decoder of every other marker: the same decoder, an instance of its own.
class CVideoDecoder2 : public CVideoDecoder {};

// Decoder pair behind dev_CreateVDecoder: the marker-0x80 decoder and the other one.
struct TVDecoderPair {
    std::unique_ptr<CVideoDecoder> Linked;
    std::unique_ptr<CVideoDecoder> Outside;
};

// The process-wide lock of the plug-in (P2P start, decoder instances).
std::recursive_mutex& PluginProcessLock();
