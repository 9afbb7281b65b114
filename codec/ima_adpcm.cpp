/*
 * IMA ADPCM nibble coding. For each sample, the difference from the running predictor is quantised
 * against the current step into a 3-bit magnitude plus a sign bit. The predictor is then rebuilt
 * from that code exactly as the decoder rebuilds it, and the step index moves by kIndexTable.
 * Because encoder and decoder share the same reconstruction, they stay in step. The plain wrappers
 * start from predictor 0 and index 0, while the State variants carry both across blocks.
 */
#include "ima_adpcm.h"

#include <algorithm>

namespace {

constexpr int kStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// Codes 0 to 3 shrink the step by one index and larger codes grow it; the sign bit is masked off
// before this lookup.
constexpr int kIndexTable[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

inline int ClampSample(int v) { return std::clamp(v, -32768, 32767); }
inline int ClampIndex(int v) { return std::clamp(v, 0, 88); }

}  // namespace

void AdpcmEncode(const int16_t* Samples, int ByteCount, uint8_t* Output)
{
    int predictor = 0, index = 0;
    kv::AdpcmEncodeState(Samples, ByteCount, Output, predictor, index);
}

void AdpcmDecode(const uint8_t* Input, int ByteCount, int16_t* Output, int StartIndex,
                 int StartPredictor)
{
    kv::AdpcmDecodeState(Input, ByteCount, Output, StartPredictor, StartIndex);
}

void kv::AdpcmEncodeState(const int16_t* Samples, int ByteCount, uint8_t* Output, int& statePredictor,
                          int& stateIndex)
{
    if (!Samples || !Output || ByteCount <= 0) return;
    const int outBytes = ByteCount / 4;
    const int count = outBytes * 2;  // a trailing odd sample has no byte to go to
    // Clamping the caller's state keeps the step table lookup inside 0..88 even when the state
    // passed in is garbage.
    int predictor = ClampSample(statePredictor);
    int index = ClampIndex(stateIndex);
    for (int i = 0; i < count; ++i) {
        const int step = kStepTable[index];
        int diff = Samples[i] - predictor;
        int sign = 0;
        if (diff < 0) {
            sign = 8;
            diff = -diff;
        }
        // With step 16 and a difference of 37, code = min(7, 148 / 16) = 7 and vpdiff = 16 * 7 / 4
        // + 16 / 8 = 30.
        int code = std::min(7, (diff * 4) / step);
        const int vpdiff = (step * code) / 4 + step / 8;
        predictor = ClampSample(sign ? predictor - vpdiff : predictor + vpdiff);
        index = ClampIndex(index + kIndexTable[code]);
        const uint8_t nibble = uint8_t(sign | code);
        // Even samples go to the high nibble and overwrite the whole byte, so the output needs no
        // clearing beforehand; odd samples are ORed into its low nibble.
        if ((i & 1) == 0)
            Output[i / 2] = uint8_t(nibble << 4);
        else
            Output[i / 2] |= nibble;
    }
    statePredictor = predictor;
    stateIndex = index;
}

void kv::AdpcmDecodeState(const uint8_t* Input, int ByteCount, int16_t* Output, int& statePredictor,
                          int& stateIndex)
{
    if (!Input || !Output || ByteCount <= 0) return;
    int predictor = ClampSample(statePredictor);
    int index = ClampIndex(stateIndex);
    for (int64_t i = 0; i < int64_t(ByteCount) * 2; ++i) {
        const int nibble = (i & 1) == 0 ? Input[i / 2] >> 4 : Input[i / 2] & 0x0F;
        const int step = kStepTable[index];
        const int vpdiff = (step * (nibble & 7)) / 4 + step / 8;
        predictor = ClampSample((nibble & 8) ? predictor - vpdiff : predictor + vpdiff);
        Output[i] = int16_t(predictor);
        index = ClampIndex(index + kIndexTable[nibble & 7]);
    }
    statePredictor = predictor;
    stateIndex = index;
}
