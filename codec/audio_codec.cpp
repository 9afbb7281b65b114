/*
 * Converts the cameras' audio to 16-bit mono PCM, and PCM to IMA ADPCM. The G.711 conversions are
 * plain arithmetic on one byte or one sample in kv. G.729 and G.726 each go through an FFmpeg
 * decoder wrapped by Ff, of which TAudioCodec holds one per codec, while IMA ADPCM is handed to
 * AdpcmDecode and AdpcmEncode. Setup order matters: DecodeInit comes before Decode;
 * CreateHiDecoder and then SetHiAudioFormat come before DecodeHiAudio; CreateADPCMState comes
 * before ADPCMToPCM, while the numbered ADPCM variants need no setup.
 */
#include "audio_codec.h"

#include "ima_adpcm.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cstring>
#include <vector>

namespace kv {

int16_t ALawToLinear(uint8_t v)
{
    // A-law stores its code with alternate bits inverted, and the XOR undoes that. Trace for 0xD5:
    // v becomes 0x80, t is 0, segment 0 gives t = 8, and with the sign bit set the answer is +8.
    v ^= 0x55;
    int t = (v & 0x0F) << 4;
    const int seg = (v & 0x70) >> 4;
    switch (seg) {
    case 0: t += 8; break;
    case 1: t += 0x108; break;
    default: t += 0x108; t <<= seg - 1;
    }
    return int16_t((v & 0x80) ? t : -t);
}

int16_t ULawToLinear(uint8_t v)
{
    v = uint8_t(~v);
    // Trace for 0xFF: v becomes 0 and t is 0x84, the shift is 0, and with the sign clear the
    // answer is 0x84 - 0x84 = 0.
    int t = ((v & 0x0F) << 3) + 0x84;
    t <<= (v & 0x70) >> 4;
    return int16_t((v & 0x80) ? (0x84 - t) : (t - 0x84));
}

uint8_t LinearToALaw(int16_t pcm)
{
    static const int segEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    // Works on the top 13 bits. Negatives use the one's-complement magnitude, so -8 gives v = 0
    // and codes as 0x55, while 0 codes as 0xD5.
    int v = pcm >> 3;
    uint8_t mask;
    if (v >= 0) mask = 0xD5;
    else { mask = 0x55; v = -v - 1; }
    int seg = 0;
    while (seg < 8 && v > segEnd[seg]) ++seg;
    if (seg >= 8) return uint8_t(0x7F ^ mask);
    uint8_t a = uint8_t(seg << 4);
    // Segments 0 and 1 share one quantizer step, hence the fixed shift by 1 below segment 2.
    a |= seg < 2 ? (v >> 1) & 0x0F : (v >> seg) & 0x0F;
    return uint8_t(a ^ mask);
}

uint8_t LinearToULaw(int16_t pcm)
{
    // Magnitude plus bias, then the segment of its top bit; -1 codes like 0 with the sign set.
    constexpr int kBias = 0x84, kClip = 32635;
    int s = pcm;
    const int sign = s < 0 ? 0x80 : 0;
    if (s < 0) s = -s;
    if (s > kClip) s = kClip;
    s += kBias;
    int exponent = 7;
    // Trace for 0: s = 0x84, whose top bit is 0x80, so exponent falls to 0. The mantissa is (0x84
    // >> 3) & 0x0F = 0, and the byte is ~0 = 0xFF, which ULawToLinear turns back into 0.
    for (int mask = 0x4000; (s & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
    const int mantissa = (s >> (exponent + 3)) & 0x0F;
    return uint8_t(~(sign | (exponent << 4) | mantissa));
}

}  // namespace kv

// One FFmpeg decoder with its packet and frame, all freed together by the destructor; in holds the
// padded copy of the current packet.
struct TAudioCodec::Ff {
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    std::vector<uint8_t> in;
    ~Ff()
    {
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }
    bool Open(AVCodecID id, int bits)
    {
        const AVCodec* c = avcodec_find_decoder(id);
        if (!c) return false;
        ctx = avcodec_alloc_context3(c);
        pkt = av_packet_alloc();
        frame = av_frame_alloc();
        if (!ctx || !pkt || !frame) return false;
        // Every decoder here is opened as 8 kHz mono. bits gives G.726 its code word size and is 0
        // for G.729.
        ctx->sample_rate = 8000;
        av_channel_layout_default(&ctx->ch_layout, 1);
        ctx->bits_per_coded_sample = bits;
        ctx->thread_count = 1;
        // On failure the objects already made stay in place for the destructor, which runs when
        // the caller resets the unique_ptr.
        return avcodec_open2(ctx, c, nullptr) >= 0;
    }
    // Decodes one packet into 16-bit mono PCM; answers the bytes written (bounded by cap) or -1.
    int Decode(const uint8_t* data, int len, uint8_t* out, int cap)
    {
        in.assign(data, data + len);
        // FFmpeg may read past the end of packet data, so the copy is followed by
        // AV_INPUT_BUFFER_PADDING_SIZE zero bytes.
        in.resize(size_t(len) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        av_packet_unref(pkt);
        pkt->data = in.data();
        pkt->size = len;
        const int r = avcodec_send_packet(ctx, pkt);
        // The packet never owned in's memory. Clearing these fields keeps the reused packet from
        // pointing into the vector afterwards.
        pkt->data = nullptr;
        pkt->size = 0;
        if (r < 0) return -1;
        int written = 0;
        // Drains every frame this packet produced. Samples beyond cap are dropped, but each frame
        // is still received and unreferenced, so none is left behind in the decoder.
        while (avcodec_receive_frame(ctx, frame) == 0) {
            const int n = frame->nb_samples;
            for (int i = 0; i < n && written + 2 <= cap; ++i) {
                int16_t s = 0;
                switch (frame->format) {
                case AV_SAMPLE_FMT_S16: case AV_SAMPLE_FMT_S16P:
                    // Only plane 0 is read, which holds the whole of a mono frame in both packed
                    // and planar layouts.
                    s = reinterpret_cast<const int16_t*>(frame->data[0])[i];
                    break;
                case AV_SAMPLE_FMT_FLT: case AV_SAMPLE_FMT_FLTP:
                    // Float samples are clamped to [-1, 1] and then scaled, so 0.5 gives 16383.
                    s = int16_t(std::clamp(reinterpret_cast<const float*>(frame->data[0])[i], -1.0f, 1.0f) * 32767.0f);
                    break;
                default:
                    // An unrecognised sample format still writes a zero, so the count stays at two
                    // bytes per sample.
                    break;
                }
                std::memcpy(out + written, &s, 2);
                written += 2;
            }
            av_frame_unref(frame);
        }
        return written;
    }
};

TAudioCodec::TAudioCodec() = default;
TAudioCodec::~TAudioCodec() { DestroyHiDecoder(); }

bool TAudioCodec::DecodeInit()
{
    FG729 = std::make_unique<Ff>();
    if (!FG729->Open(AV_CODEC_ID_G729, 0)) {
        FG729.reset();
        return false;
    }
    return true;
}

bool TAudioCodec::Decode(const uint8_t* Data, int Length, uint8_t* Out, int& OutLength)
{
    const int cap = OutLength;
    OutLength = 0;
    if (!FG729 || !Data || !Out || Length <= 0 || cap <= 0) return false;
    // 10-byte frames of 80 samples; a trailing partial frame is not decodable.
    for (int at = 0; at + 10 <= Length; at += 10) {
        // Example: Length 25 decodes the frames at 0 and 10 and leaves the last 5 bytes, giving
        // two 80-sample frames, or 320 bytes when cap allows. A frame that answers -1 is passed
        // over and the rest are still decoded.
        const int n = FG729->Decode(Data + at, 10, Out + OutLength, cap - OutLength);
        if (n > 0) OutLength += n;
    }
    return OutLength > 0;
}

bool TAudioCodec::Decode2(const uint8_t* Data, int Length, uint8_t* Out, int& OutLength)
{
    return Decode(Data, Length, Out, OutLength);
}

bool TAudioCodec::CreateADPCMState()
{
    FAdpcmState = true;
    return true;
}

bool TAudioCodec::ADPCMToPCM(const uint8_t* Data, int Length, uint8_t* Out)
{
    if (!FAdpcmState || Length != 1024 || !Data || !Out) return false;
    return ADPCMToPCM2(Data, Length, Out);
}

bool TAudioCodec::ADPCMToPCM2(const uint8_t* Data, int Length, uint8_t* Out)
{
    if (!Data || !Out || Length <= 0) return false;
    // Each input byte holds two 4-bit codes, so Length bytes become 2 × Length samples, that is 4
    // × Length bytes, and Out must hold that many.
    std::vector<int16_t> pcm(size_t(Length) * 2);
    AdpcmDecode(Data, Length, pcm.data(), 0, 0);
    std::memcpy(Out, pcm.data(), pcm.size() * 2);
    return true;
}

bool TAudioCodec::PCMToADPCM2(const uint8_t* Data, int Length, uint8_t* Out)
{
    if (!Data || !Out || Length < 4) return false;
    // An odd Length leaves its last byte out of the samples copied.
    std::vector<int16_t> pcm(size_t(Length) / 2);
    std::memcpy(pcm.data(), Data, pcm.size() * 2);
    AdpcmEncode(pcm.data(), Length, Out);
    return true;
}

bool TAudioCodec::PCMToADPCM3(const uint8_t* Data, int Length, uint8_t* Out, int& State1, int& State2)
{
    if (!Data || !Out || Length < 4) return false;
    std::vector<int16_t> pcm(size_t(Length) / 2);
    std::memcpy(pcm.data(), Data, pcm.size() * 2);
    kv::AdpcmEncodeState(pcm.data(), Length, Out, State1, State2);
    return true;
}

bool TAudioCodec::CreateHiDecoder()
{
    FHaveHi = true;
    return true;
}

bool TAudioCodec::SetHiAudioFormat(int Kind, int BitsPerSample)
{
    // The G.726 decoder is dropped before the new kind is set, so switching to Kind 7 releases it.
    if (!FHaveHi || (Kind != 6 && Kind != 7)) return false;
    FHiKind = Kind;
    FG726.reset();
    if (Kind == 6) {
        // The code word size must be 2 to 5 bits; anything else, for example 8, falls back to 2.
        FHiBits = BitsPerSample >= 2 && BitsPerSample <= 5 ? BitsPerSample : 2;
        FG726 = std::make_unique<Ff>();
        if (!FG726->Open(AV_CODEC_ID_ADPCM_G726, FHiBits)) {
            FG726.reset();
            // After a failed open no kind is set, so DecodeHiAudio refuses until a later call
            // succeeds.
            FHiKind = 0;
            return false;
        }
    }
    return true;
}

bool TAudioCodec::DecodeHiAudio(const uint8_t* Data, int Length, uint8_t* Out, int& OutLength)
{
    const int cap = OutLength;
    OutLength = 0;
    if (!FHaveHi || FHiKind == 0 || !Data || !Out || Length <= 0 || cap <= 0) return false;
    // The cameras' frames start with a 4-byte header: 00 01, payload length in 16-bit words, 00.
    if (Length > 4 && Data[0] == 0 && Data[1] == 1 && Data[2] * 2 == Length - 4) {
        Data += 4;
        Length -= 4;
    }
    if (FHiKind == 7) {
        // One input byte per sample, so with cap 1024 at most 512 input bytes are decoded.
        const int n = std::min(Length, cap / 2);
        for (int i = 0; i < n; ++i) {
            const int16_t s = kv::ULawToLinear(Data[i]);
            std::memcpy(Out + 2 * i, &s, 2);
        }
        OutLength = n * 2;
        return n > 0;
    }
    if (!FG726) return false;
    const int n = FG726->Decode(Data, Length, Out, cap);
    if (n <= 0) return false;
    OutLength = n;
    return true;
}

void TAudioCodec::DestroyHiDecoder()
{
    // After this call, CreateHiDecoder and SetHiAudioFormat are needed again before DecodeHiAudio.
    FG726.reset();
    FHaveHi = false;
    FHiKind = 0;
}
