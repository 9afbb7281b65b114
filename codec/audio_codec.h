// The cameras' audio formats to 16-bit PCM (and PCM to IMA ADPCM for talk-back): G.711 A-law and
// mu-law, G.726, G.729 through FFmpeg, IMA ADPCM through this system's own codec.
#pragma once

#include <cstdint>
#include <memory>

namespace kv {
// G.711 sample conversions (one byte <-> one 16-bit sample).
int16_t ALawToLinear(uint8_t v);
int16_t ULawToLinear(uint8_t v);
uint8_t LinearToALaw(int16_t v);
uint8_t LinearToULaw(int16_t v);
}  // namespace kv

class TAudioCodec {
public:
    TAudioCodec();
    ~TAudioCodec();
    TAudioCodec(const TAudioCodec&) = delete;
    TAudioCodec& operator=(const TAudioCodec&) = delete;

    // G.729 (10-byte frames, 80 samples each). OutLength: in the capacity of Out in bytes, out
    // the PCM bytes written. False when nothing was decoded.
    bool DecodeInit();
    bool Decode(const uint8_t* Data, int Length, uint8_t* Out, int& OutLength);
    bool Decode2(const uint8_t* Data, int Length, uint8_t* Out, int& OutLength);

    // IMA ADPCM of the cameras (fresh state per call, high nibble first).
    bool CreateADPCMState();
    bool ADPCMToPCM(const uint8_t* Data, int Length, uint8_t* Out);     // only Length 1024: 4096 bytes out
    bool ADPCMToPCM2(const uint8_t* Data, int Length, uint8_t* Out);    // 4 x Length bytes out
    bool PCMToADPCM2(const uint8_t* Data, int Length, uint8_t* Out);    // Length / 4 bytes out
    // Continues the encoder state (State1 predictor, State2 step index) kept by the caller.
    bool PCMToADPCM3(const uint8_t* Data, int Length, uint8_t* Out, int& State1, int& State2);

    // Block decoder of G.726 (Kind 6) and G.711 mu-law (Kind 7). A leading 4-byte frame header
    // (00 01 len/2 00) is skipped. OutLength: in the capacity, out the bytes written.
    bool CreateHiDecoder();
    bool SetHiAudioFormat(int Kind, int BitsPerSample = 2);
    bool DecodeHiAudio(const uint8_t* Data, int Length, uint8_t* Out, int& OutLength);
    void DestroyHiDecoder();

private:
    struct Ff;
    std::unique_ptr<Ff> FG729;
    std::unique_ptr<Ff> FG726;
    bool FHaveHi = false;
    bool FAdpcmState = false;
    int FHiKind = 0;
    int FHiBits = 2;
};
