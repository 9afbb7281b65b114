/*
 * Implements TXvidCodec with two independent sides: compression through FFmpeg's MPEG-4 encoder
 * held in Enc, decompression through a VideoDecoder. StartCompress sets up the encoder and a
 * swscale context from BGR to 4:2:0, after which CompressFrame converts one DIB, encodes it and
 * copies the packet into a buffer owned by Enc. StartDecompress accepts only MPEG-4 part 2 FourCCs
 * and opens a bottom-up decoder whose output format GetOutputFormat reports. Each Start first
 * stops its own side, and the destructor stops both.
 */
#include "xvid_codec.h"

#include "video_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <vector>

struct TXvidCodec::Enc {
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* pkt = nullptr;
    SwsContext* sws = nullptr;
    std::vector<uint8_t> out;
    // Copy of the start format; CompressFrame reads the bit count and row order from it.
    kv::BitmapInfoHeader src{};
    // Picture counter in units of the 1/25 s time base.
    int64_t pts = 0;

    ~Enc()
    {
        sws_freeContext(sws);
        av_packet_free(&pkt);
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }
};

TXvidCodec::TXvidCodec() = default;
TXvidCodec::~TXvidCodec()
{
    StopCompress();
    StopDecompress();
}

bool TXvidCodec::StartCompress(const kv::BitmapInfoHeader& SourceFormat, const std::string& /*SettingsName*/)
{
    StopCompress();
    FKeyRequest = false;
    const int w = SourceFormat.biWidth, h = std::abs(SourceFormat.biHeight);
    if (int32_t(SourceFormat.biSizeImage) <= 0) return false;
    // Odd sizes are fine for MPEG-4 part 2; rows of 24 or 32 bits per pixel are what the
    // program hands in (anything else, like a compressor refusing its input, ends the start).
    const int bits = SourceFormat.biBitCount ? SourceFormat.biBitCount : 24;
    // A bit count of 0 is read as 24.
    if (!kv::ValidPictureSize(w, h) || (bits != 24 && bits != 32)) return false;
    const AVCodec* c = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!c) return false;
    auto e = std::make_unique<Enc>();
    e->ctx = avcodec_alloc_context3(c);
    e->frame = av_frame_alloc();
    e->pkt = av_packet_alloc();
    if (!e->ctx || !e->frame || !e->pkt) return false;
    e->ctx->width = w;
    e->ctx->height = h;
    e->ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // Fixed 25 pictures per second, key-frame interval 15 and no B-frames, so packets come out in
    // input order.
    e->ctx->time_base = AVRational{1, 25};
    e->ctx->framerate = AVRational{25, 1};
    e->ctx->gop_size = 15;
    e->ctx->max_b_frames = 0;
    e->ctx->bit_rate = 640000;
    e->ctx->thread_count = 1;
    e->ctx->codec_tag = kv::FourCC("XVID");
    if (avcodec_open2(e->ctx, c, nullptr) < 0) return false;
    e->frame->format = AV_PIX_FMT_YUV420P;
    e->frame->width = w;
    e->frame->height = h;
    if (av_frame_get_buffer(e->frame, 0) < 0) return false;
    // Same size on both sides, so point sampling only converts colour; 32-bit input is read with
    // its fourth byte ignored.
    e->sws = sws_getContext(w, h, bits == 32 ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_BGR24, w, h, AV_PIX_FMT_YUV420P, SWS_POINT,
                            nullptr, nullptr, nullptr);
    if (!e->sws) return false;
    e->src = SourceFormat;
    // Room for two raw pictures, so most packets fit without reallocating.
    e->out.reserve(kv::DibImageSize(w, h) * 2);
    FEnc = std::move(e);
    return true;
}

bool TXvidCodec::IsCompressOpen() const { return FEnc != nullptr; }
void TXvidCodec::RequestKeyFrame(bool Request) { FKeyRequest = Request; }
void TXvidCodec::StopCompress() { FEnc.reset(); }

const uint8_t* TXvidCodec::CompressFrame(const uint8_t* Bits, int MaxSize, bool& IsKey, int& Size)
{
    IsKey = false;
    Size = 0;
    if (!FEnc || !Bits) return nullptr;
    Enc& e = *FEnc;
    const int w = e.ctx->width, h = e.ctx->height;
    // DIB rows are padded to 4 bytes.
    const int bits = e.src.biBitCount == 32 ? 32 : 24;
    // 32-bit rows are already 4-byte multiples; 24-bit rows are padded, e.g. width 10 gives 32
    // bytes.
    const int stride = bits == 32 ? w * 4 : int(kv::DibStride(w));
    const uint8_t* src[4] = {Bits, nullptr, nullptr, nullptr};
    int srcStride[4] = {stride, 0, 0, 0};
    if (e.src.biHeight > 0) {   // bottom-up rows
        src[0] = Bits + size_t(h - 1) * size_t(stride);
        srcStride[0] = -stride;
    }
    // The encoder may still reference the frame's buffers; this gives the frame its own before
    // they are overwritten.
    if (av_frame_make_writable(e.frame) < 0) return nullptr;
    sws_scale(e.sws, src, srcStride, 0, h, e.frame->data, e.frame->linesize);
    e.frame->pts = e.pts++;
    e.frame->pict_type = FKeyRequest ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    FKeyRequest = false;
    if (avcodec_send_frame(e.ctx, e.frame) < 0) return nullptr;
    bool got = false;
    while (avcodec_receive_packet(e.ctx, e.pkt) == 0) {
        // Only the first packet that fits MaxSize (no limit at 0 or below) is kept; later or
        // larger ones are dropped. The answer points into out and stays valid until the next call.
        if (!got && (MaxSize <= 0 || e.pkt->size <= MaxSize)) {
            e.out.assign(e.pkt->data, e.pkt->data + e.pkt->size);
            IsKey = (e.pkt->flags & AV_PKT_FLAG_KEY) != 0;
            got = true;
        }
        av_packet_unref(e.pkt);
    }
    if (!got) return nullptr;
    Size = int(e.out.size());
    return e.out.data();
}

bool TXvidCodec::StartDecompress(uint32_t FourCC, const kv::BitmapInfoHeader& SourceFormat)
{
    StopDecompress();
    switch (FourCC) {
    case kv::FourCC("XVID"): case kv::FourCC("xvid"): case kv::FourCC("DIVX"): case kv::FourCC("divx"):
    case kv::FourCC("DX50"): case kv::FourCC("FMP4"): case kv::FourCC("MP4V"):
        break;
    default:
        return false;
    }
    const int w = SourceFormat.biWidth, h = std::abs(SourceFormat.biHeight);
    auto dec = std::make_unique<kv::VideoDecoder>();
    if (!dec->Open(kv::VideoDecoder::Codec::Mpeg4, w, h, true)) return false;
    FDec = std::move(dec);
    FDecFourCC = FourCC;
    // Only width, height (positive) and image size are set; the other fields stay zero.
    FOutFormat = kv::BitmapInfoHeader{};
    FOutFormat.biWidth = w;
    FOutFormat.biHeight = h;
    FOutFormat.biSizeImage = uint32_t(kv::DibImageSize(w, h));
    return true;
}

bool TXvidCodec::IsDecompressOpen() const { return FDec != nullptr; }
kv::BitmapInfoHeader TXvidCodec::GetOutputFormat() const { return FOutFormat; }

uint8_t* TXvidCodec::DecompressFrame(const uint8_t* Data, int Size, bool HurryUp)
{
    if (!FDec || !Data || Size <= 0) return nullptr;
    // HurryUp decodes without converting to BGR; the picture buffer is answered only when a
    // picture came out.
    if (!FDec->Decode(Data, size_t(Size), !HurryUp)) return nullptr;
    return FDec->Picture();
}

bool TXvidCodec::DecompressPlanes(const uint8_t* Data, int Size, bool HurryUp, kv::YuvView& Out)
{
    if (!FDec || !Data || Size <= 0) return false;
    return FDec->DecodePlanes(Data, size_t(Size), Out, !HurryUp);
}

void TXvidCodec::FlushDecompress()
{
    if (FDec) FDec->Flush();
}

int TXvidCodec::SendUserMessage(const uint8_t* Data, int Size) const
{
    if (!FDec || !Data || Size <= 0) return -1;
    // -1 without an open decoder or data, 0 for a sample holding an I-VOP, 1 otherwise.
    return kv::IsMpeg4KeyFrame(Data, size_t(Size)) ? 0 : 1;
}

void TXvidCodec::StopDecompress()
{
    FDec.reset();
    FDecFourCC = 0;
}
