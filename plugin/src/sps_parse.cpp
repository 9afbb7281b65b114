/*
 * Reads the coded picture size from an H.264 sequence parameter set NAL unit. BitReader serves
 * bits most significant first, drops emulation-prevention bytes as it goes and decodes Exp-Golomb
 * numbers. ParseSPS walks the fields in order with it, skips each one that lies before the
 * macroblock counts, and stops once the size is known. A read past the end makes the whole parse
 * fail.
 */
#include "sps_parse.h"

namespace {

// MSB-first bit reader over an RBSP hidden in a NAL payload: every 00 00 03 drops its 03.
class BitReader {
public:
    BitReader(const uint8_t* data, int len) : data_(data), len_(len) {}

    bool Bit(uint32_t& out)
    {
        // A new byte is fetched only when the current one is used up. Running out of data fails
        // the read instead of returning zeros.
        if (bitsLeft_ == 0 && !NextByte()) return false;
        --bitsLeft_;
        out = (cur_ >> bitsLeft_) & 1u;
        return true;
    }
    bool Bits(int n, uint32_t& out)
    {
        out = 0;
        for (int i = 0; i < n; ++i) {
            uint32_t b;
            if (!Bit(b)) return false;
            out = (out << 1) | b;
        }
        return true;
    }
    bool Skip(int n)
    {
        uint32_t v;
        for (int i = 0; i < n; ++i)
            if (!Bit(v)) return false;
        return true;
    }
    bool Ue(uint32_t& out)
    {
        int zeros = 0;
        for (;;) {
            uint32_t b;
            if (!Bit(b)) return false;
            if (b) break;
            // More than 31 leading zeros would give a value beyond 32 bits, so such a code is
            // refused.
            if (++zeros > 31) return false;
        }
        uint32_t rest = 0;
        if (zeros && !Bits(zeros, rest)) return false;
        // For bits 00101 there are two zeros and rest is 01, so the value is (1 << 2) - 1 + 1 = 4.
        out = static_cast<uint32_t>((uint64_t(1) << zeros) - 1 + rest);
        return true;
    }
    bool Se(int32_t& out)
    {
        uint32_t k;
        if (!Ue(k)) return false;
        // Odd codes map to positive values and even codes to negative ones: 3 gives 2 and 4 gives
        // -2. The 64-bit add keeps the largest k from wrapping.
        out = (k & 1) ? static_cast<int32_t>((uint64_t(k) + 1) / 2) : -static_cast<int32_t>(k / 2);
        return true;
    }

private:
    bool NextByte()
    {
        if (pos_ >= len_) return false;
        uint8_t b = data_[pos_++];
        // After two zero bytes a 03 is dropped and the zero count restarts, so 00 00 03 01 reads
        // as 00 00 01.
        if (zeros_ >= 2 && b == 3) {        // emulation prevention
            zeros_ = 0;
            if (pos_ >= len_) return false;
            b = data_[pos_++];
        }
        zeros_ = (b == 0) ? zeros_ + 1 : 0;
        cur_ = b;
        bitsLeft_ = 8;
        return true;
    }

    const uint8_t* data_;
    int len_;
    int pos_ = 0;
    int zeros_ = 0;
    uint32_t cur_ = 0;
    int bitsLeft_ = 0;
};

bool SkipScalingList(BitReader& r, int size)
{
    int32_t last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        // The double modulo keeps next within 0 to 255 for negative sums: last 8 with delta -10
        // gives -2, then 254. Once next is 0, no more deltas are read and last repeats.
        if (next != 0) {
            int32_t delta;
            if (!r.Se(delta)) return false;
            // Wide sum: a camera's delta can be any 32-bit value.
            next = static_cast<int32_t>(((int64_t(last) + delta) % 256 + 256) % 256);
        }
        last = (next == 0) ? last : next;
    }
    return true;
}

}  // namespace

bool ParseSPS(const uint8_t* Data, int Len, int* Width, int* Height)
{
    if (!Data || Len <= 0 || !Width || !Height) return false;
    BitReader r(Data, Len);
    uint32_t v;
    if (!r.Bits(1, v)) return false;                     // forbidden_zero_bit
    if (!r.Bits(2, v)) return false;                     // nal_ref_idc
    if (!r.Bits(5, v) || v != 7) return false;           // nal_unit_type
    uint32_t profile;
    if (!r.Bits(8, profile)) return false;
    if (!r.Skip(8)) return false;                        // constraint and reserved bits
    if (!r.Skip(8)) return false;                        // level_idc
    if (!r.Ue(v)) return false;                          // seq_parameter_set_id
    // Only these profiles carry the chroma, bit-depth and scaling-matrix fields, and those must be
    // read through to reach the fields after them.
    if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
        uint32_t chroma;
        if (!r.Ue(chroma)) return false;
        if (chroma == 3 && !r.Skip(1)) return false;     // separate_colour_plane_flag
        if (!r.Ue(v) || !r.Ue(v)) return false;          // bit depths
        if (!r.Skip(1)) return false;                    // qpprime_y_zero_transform_bypass_flag
        uint32_t matrix;
        if (!r.Bit(matrix)) return false;
        if (matrix) {
            // Six 4x4 lists of 16 entries come first, then the 8x8 lists of 64 entries: two of
            // them, or six when chroma is 3.
            const int lists = (chroma == 3) ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                uint32_t present;
                if (!r.Bit(present)) return false;
                if (present && !SkipScalingList(r, i < 6 ? 16 : 64)) return false;
            }
        }
    }
    if (!r.Ue(v)) return false;                          // log2_max_frame_num_minus4
    uint32_t pocType;
    if (!r.Ue(pocType)) return false;
    // Type 0 has one extra field, type 1 has a cycle of offsets capped at 255 entries, and any
    // other type has none.
    if (pocType == 0) {
        if (!r.Ue(v)) return false;
    } else if (pocType == 1) {
        int32_t s;
        if (!r.Skip(1) || !r.Se(s) || !r.Se(s)) return false;
        uint32_t count;
        if (!r.Ue(count) || count > 255) return false;
        for (uint32_t i = 0; i < count; ++i)
            if (!r.Se(s)) return false;
    }
    if (!r.Ue(v)) return false;                          // max_num_ref_frames
    if (!r.Skip(1)) return false;                        // gaps_in_frame_num_value_allowed_flag
    uint32_t wMbs, hMaps;
    if (!r.Ue(wMbs) || !r.Ue(hMaps)) return false;
    // A count of 255 would give 4096 pixels, the first size refused. Counts of 119 and 67 give
    // 1920 x 1088.
    if (wMbs >= 256 || hMaps >= 256) return false;       // above 4096
    *Width = static_cast<int>(wMbs + 1) * 16;
    *Height = static_cast<int>(hMaps + 1) * 16;
    return true;
}
