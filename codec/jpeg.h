// JPEG through libturbojpeg: camera pictures in, snapshots out. Pictures are 24-bit BGR DIBs
// (rows padded to 4 bytes). Every decode into a caller's buffer is checked against its capacity.
#pragma once

#include "dib.h"
#include "yuv_picture.h"

#include <cstdint>
#include <string>
#include <vector>

// Decodes a JPEG into `Dest` as a 24-bit BGR DIB. Turn set: bottom-up rows (the upright picture
// of a bottom-up DIB); Turn clear: the same picture turned by 180 degrees. Answers False, with
// nothing written, when the data is no JPEG, when `ExpectWidth`/`ExpectHeight` are given (> 0)
// and differ from the picture, or when stride x height exceeds `DestCapacity`. Warnings of the
// decoder (e.g. a cut-off tail) still count as success. Grey pictures come out as BGR.
bool DecodeJpegToDib(const uint8_t* Data, int Length, uint8_t* Dest, size_t DestCapacity, bool Turn,
                     int ExpectWidth = 0, int ExpectHeight = 0);

// The picture format from the JPEG header: size 40, width, height, 1 plane, bit count 24 (grey
// pictures decode to BGR too), compression "MJPG", image size stride x height. False when the
// header cannot be read.
bool ReadJpegFormat(const uint8_t* Data, int Length, kv::BitmapInfoHeader& Format);
// The same for a picture collected in a memory stream (an MJPEG camera's cut picture).
bool ReadJpegStreamFormat(const std::vector<uint8_t>& Stream, kv::BitmapInfoHeader& Format);

namespace kv {

// Decodes into an own buffer as an upright bottom-up BGR DIB; `format` gets the uncompressed
// 24-bit header (positive height).
bool DecodeJpegToBgr(const uint8_t* data, size_t length, std::vector<uint8_t>& bgr,
                     BitmapInfoHeader& format);

// JPEG pictures decoded to 4:2:0 planes without colour conversion, into buffers of the decoder
// that are reused from picture to picture. Pictures coded 4:2:0 come out as they are, 4:2:2 ones
// as every other chroma row (no work at all), grey ones with neutral chroma, any other layout
// resampled into 4:2:0. The planes are full range.
class JpegPlanesDecoder {
public:
    JpegPlanesDecoder();
    ~JpegPlanesDecoder();
    JpegPlanesDecoder(const JpegPlanesDecoder&) = delete;
    JpegPlanesDecoder& operator=(const JpegPlanesDecoder&) = delete;

    // False, with nothing decoded, for data that is no JPEG, a picture whose size differs from
    // expectWidth x expectHeight (when given, > 0), or a picture that does not decode (a warning,
    // such as a cut-off tail, still gives a picture). The planes stay valid until the next call
    // or until TakePicture moves them out.
    // With leastWidth and leastHeight (> 0) below the picture's size, the picture is decoded at
    // the smallest of the library's scales (n/8) that still gives that much: a picture shown much
    // smaller than it is skips most of the work.
    bool Decode(const uint8_t* data, size_t length, YuvView& out, int expectWidth = 0, int expectHeight = 0,
                int leastWidth = 0, int leastHeight = 0);
    // Swaps the last decoded picture into `to` (its former buffer becomes this decoder's);
    // nothing is copied. False when there is none.
    bool TakePicture(YuvPicture& to);

private:
    YuvPicture planes_;              // what Decode fills
    std::vector<uint8_t> native_;    // chroma of layouts that need resampling
    bool have_ = false;
};

// Compresses a 24-bit BGR picture (rows `stride` apart; `bottomUp` for DIB row order) as a
// baseline JPEG, 4:2:0, quality 90 by default.
bool EncodeJpeg(const uint8_t* bgr, int width, int height, size_t stride, bool bottomUp,
                std::vector<uint8_t>& out, int quality = 90);
// The same, written to `path` (replaced through a temporary file beside it).
bool SaveJpeg(const std::string& path, const uint8_t* bgr, int width, int height, size_t stride,
              bool bottomUp, int quality = 90);

}  // namespace kv
