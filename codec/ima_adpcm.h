// 4-bit IMA ADPCM as the P2P cameras speak it: 8000 Hz mono, two codes per byte with the
// first sample in the HIGH nibble, and the cameras' own difference arithmetic (not the WAV
// variant, so FFmpeg's adpcm_ima decoders must not be used for this audio).
// Every call starts from a fresh state; no lock is needed between threads.
#pragma once

#include <cstddef>
#include <cstdint>

// Encodes the 16-bit samples of `Samples` (`ByteCount` bytes of PCM) into ByteCount / 4 bytes of
// `Output`. Only 2 x (ByteCount / 4) samples are encoded, so a trailing odd sample never writes
// past the output. Nothing happens when there is not one whole output byte to make.
void AdpcmEncode(const int16_t* Samples, int ByteCount, uint8_t* Output);

// Decodes `ByteCount` bytes of `Input` into 2 x ByteCount samples of `Output`, starting from
// step index `StartIndex` (clamped to 0..88) and predictor `StartPredictor`. Callers pass 0, 0.
void AdpcmDecode(const uint8_t* Input, int ByteCount, int16_t* Output, int StartIndex = 0,
                 int StartPredictor = 0);

namespace kv {
// The same arithmetic with the state kept by the caller between blocks (predictor, step index).
void AdpcmEncodeState(const int16_t* samples, int byteCount, uint8_t* output, int& predictor, int& index);
void AdpcmDecodeState(const uint8_t* input, int byteCount, int16_t* output, int& predictor, int& index);

// Sizes that go with the calls above.
constexpr int AdpcmEncodedBytes(int pcmBytes) { return pcmBytes > 0 ? pcmBytes / 4 : 0; }
constexpr int AdpcmDecodedSamples(int adpcmBytes) { return adpcmBytes > 0 ? adpcmBytes * 2 : 0; }
}  // namespace kv
