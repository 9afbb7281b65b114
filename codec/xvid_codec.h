// MPEG-4 part 2 video with the XVID FourCC: the re-encoding of MJPEG recordings and the
// decoding of XVID/DIVX recordings. Pictures are 24-bit BGR DIBs.
#pragma once

#include "dib.h"
#include "yuv_picture.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kv { class VideoDecoder; }

class TXvidCodec {
public:
    TXvidCodec();
    ~TXvidCodec();
    TXvidCodec(const TXvidCodec&) = delete;
    TXvidCodec& operator=(const TXvidCodec&) = delete;

    // Compressor: key frame every 15 frames, no B frames, one packet per picture. The source is a
    // 24-bit DIB (bottom-up when its height is positive). False for an image size of 0 or less.
    bool StartCompress(const kv::BitmapInfoHeader& SourceFormat, const std::string& SettingsName = {});
    // Answers the compressed frame (valid until the next call) or null. MaxSize bounds it.
    const uint8_t* CompressFrame(const uint8_t* Bits, int MaxSize, bool& IsKey, int& Size);
    void RequestKeyFrame(bool Request);
    void StopCompress();
    bool IsCompressOpen() const;

    // Decompressor for "XVID" or "DIVX" data: output 24-bit bottom-up BGR of the source size.
    bool StartDecompress(uint32_t FourCC, const kv::BitmapInfoHeader& SourceFormat);
    bool IsDecompressOpen() const;
    kv::BitmapInfoHeader GetOutputFormat() const;
    // The picture (one buffer, reused) or null; HurryUp decodes without producing the picture.
    uint8_t* DecompressFrame(const uint8_t* Data, int Size, bool HurryUp);
    // The same sample decoded to planes, with no colour conversion (valid until the next call);
    // False when it gave no picture.
    bool DecompressPlanes(const uint8_t* Data, int Size, bool HurryUp, kv::YuvView& Out);
    // The decoder behind the decompressor (its pictures can be taken from it); null when closed.
    kv::VideoDecoder* Decoder() { return FDec.get(); }
    void FlushDecompress();
    // 0 when the sample holds a key frame, 1 when not, -1 without decompressor or data.
    int SendUserMessage(const uint8_t* Data, int Size) const;
    void StopDecompress();

private:
    struct Enc;
    std::unique_ptr<Enc> FEnc;
    std::unique_ptr<kv::VideoDecoder> FDec;
    kv::BitmapInfoHeader FOutFormat{};
    uint32_t FDecFourCC = 0;
    bool FKeyRequest = false;
};
