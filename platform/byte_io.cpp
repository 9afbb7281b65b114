/*
 * Bounds-checked decoding and encoding of little- and big-endian integers, raw bytes and
 * fixed-size NUL-padded text fields. ByteReader keeps a position and a sticky ok_ flag, and take()
 * is the one gate every read passes. After one failed read every later read also fails and yields
 * 0 or empty, so a parser can read a whole record and check ok() once at the end. ByteWriter
 * appends to its own vector or to one the caller lends it, and each call returns the writer for
 * chaining.
 */
#include "platform/byte_io.h"

#include <cstring>

namespace kv {

// This only checks; each caller advances pos_ itself. The test is n > size_ - pos_ rather than
// pos_ + n > size_, so a huge n cannot wrap around, because pos_ never exceeds size_.
bool ByteReader::take(size_t n) {
    if (!ok_ || n > size_ - pos_) {
        ok_ = false;
        return false;
    }
    return true;
}

uint8_t ByteReader::u8() {
    if (!take(1)) return 0;
    return data_[pos_++];
}

uint16_t ByteReader::u16le() {
    if (!take(2)) return 0;
    uint16_t v = static_cast<uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
}

uint32_t ByteReader::u32le() {
    if (!take(4)) return 0;
    uint32_t v = 0;
    // Builds from the highest byte down, so the bytes 01 02 03 04 give 0x04030201.
    for (int i = 3; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<size_t>(i)];
    pos_ += 4;
    return v;
}

uint64_t ByteReader::u64le() {
    if (!take(8)) return 0;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<size_t>(i)];
    pos_ += 8;
    return v;
}

uint16_t ByteReader::u16be() {
    if (!take(2)) return 0;
    uint16_t v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return v;
}

uint32_t ByteReader::u32be() {
    if (!take(4)) return 0;
    uint32_t v = 0;
    // Builds from the first byte: 01 02 03 04 give 0x01020304.
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += 4;
    return v;
}

uint64_t ByteReader::u64be() {
    if (!take(8)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += 8;
    return v;
}

std::vector<uint8_t> ByteReader::bytes(size_t n) {
    if (!take(n)) return {};
    std::vector<uint8_t> v(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return v;
}

bool ByteReader::read(void* dst, size_t n) {
    if (!take(n)) {
        // A caller that ignores the result finds zeros in dst rather than its earlier contents.
        if (dst && n) std::memset(dst, 0, n);
        return false;
    }
    if (n) std::memcpy(dst, data_ + pos_, n);
    pos_ += n;
    return true;
}

std::string ByteReader::text(size_t fieldSize) {
    if (!take(fieldSize)) return {};
    const char* p = reinterpret_cast<const char*>(data_ + pos_);
    // The whole field is consumed even when the text ends early. A field of 8 holding "ab" and a
    // NUL returns "ab" and advances 8.
    const void* nul = std::memchr(p, 0, fieldSize);
    size_t len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : fieldSize;
    pos_ += fieldSize;
    return std::string(p, len);
}

bool ByteReader::skip(size_t n) {
    if (!take(n)) return false;
    pos_ += n;
    return true;
}

bool ByteReader::seek(size_t offset) {
    // An offset equal to size_ is allowed and leaves nothing to read. Seeking does not clear a
    // failure already recorded.
    if (!ok_ || offset > size_) {
        ok_ = false;
        return false;
    }
    pos_ = offset;
    return true;
}

ByteWriter& ByteWriter::u8(uint8_t v) {
    out_->push_back(v);
    return *this;
}

ByteWriter& ByteWriter::u16le(uint16_t v) {
    out_->push_back(static_cast<uint8_t>(v));
    out_->push_back(static_cast<uint8_t>(v >> 8));
    return *this;
}

ByteWriter& ByteWriter::u32le(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_->push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}

ByteWriter& ByteWriter::u64le(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_->push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}

ByteWriter& ByteWriter::u16be(uint16_t v) {
    out_->push_back(static_cast<uint8_t>(v >> 8));
    out_->push_back(static_cast<uint8_t>(v));
    return *this;
}

ByteWriter& ByteWriter::u32be(uint32_t v) {
    for (int i = 3; i >= 0; --i) out_->push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}

ByteWriter& ByteWriter::u64be(uint64_t v) {
    for (int i = 7; i >= 0; --i) out_->push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}

ByteWriter& ByteWriter::bytes(const void* p, size_t n) {
    if (n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        out_->insert(out_->end(), b, b + n);
    }
    return *this;
}

ByteWriter& ByteWriter::text(const std::string& s, size_t fieldSize) {
    if (fieldSize == 0) return *this;
    // Keeps room for at least one NUL: "abcdef" in a 4-byte field becomes "abc" plus one zero
    // byte, and "ab" becomes "ab" plus two.
    size_t n = s.size() < fieldSize - 1 ? s.size() : fieldSize - 1;
    bytes(s.data(), n);
    return zeros(fieldSize - n);
}

ByteWriter& ByteWriter::zeros(size_t n) {
    out_->insert(out_->end(), n, 0);
    return *this;
}

void ByteWriter::patchU32le(size_t offset, uint32_t v) {
    // Checked by subtraction so offset + 4 cannot overflow; a patch that would run past the end is
    // dropped without notice.
    if (offset > out_->size() || out_->size() - offset < 4) return;
    for (size_t i = 0; i < 4; ++i) (*out_)[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace kv
