#pragma once
// Bounds-checked readers and writers for wire records and file headers. A read past the end
// sets !ok() and returns 0 (or empty); it never touches memory beyond the buffer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kv {

class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}
    ByteReader(const void* data, size_t size)
        : ByteReader(static_cast<const uint8_t*>(data), size) {}
    explicit ByteReader(const std::vector<uint8_t>& v) : ByteReader(v.data(), v.size()) {}

    bool ok() const { return ok_; }
    size_t pos() const { return pos_; }
    size_t size() const { return size_; }
    size_t remaining() const { return ok_ ? size_ - pos_ : 0; }
    const uint8_t* cursor() const { return data_ + pos_; }

    uint8_t u8();
    uint16_t u16le();
    uint32_t u32le();
    uint64_t u64le();
    int16_t i16le() { return static_cast<int16_t>(u16le()); }
    int32_t i32le() { return static_cast<int32_t>(u32le()); }
    int64_t i64le() { return static_cast<int64_t>(u64le()); }
    uint16_t u16be();
    uint32_t u32be();
    uint64_t u64be();
    int32_t i32be() { return static_cast<int32_t>(u32be()); }

    // n bytes, or empty and !ok when fewer remain.
    std::vector<uint8_t> bytes(size_t n);
    // Copies n bytes into dst (zero-filled on failure).
    bool read(void* dst, size_t n);
    // A fixed-size text field: the text up to the first NUL within the field (the whole field
    // when it has none); always consumes the field.
    std::string text(size_t fieldSize);
    bool skip(size_t n);
    // Moves to an absolute offset within the buffer.
    bool seek(size_t offset);

private:
    bool take(size_t n);
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

class ByteWriter {
public:
    ByteWriter() : out_(&own_) {}
    explicit ByteWriter(std::vector<uint8_t>& out) : out_(&out) {}
    ByteWriter(const ByteWriter&) = delete;
    ByteWriter& operator=(const ByteWriter&) = delete;

    ByteWriter& u8(uint8_t v);
    ByteWriter& u16le(uint16_t v);
    ByteWriter& u32le(uint32_t v);
    ByteWriter& u64le(uint64_t v);
    ByteWriter& i32le(int32_t v) { return u32le(static_cast<uint32_t>(v)); }
    ByteWriter& u16be(uint16_t v);
    ByteWriter& u32be(uint32_t v);
    ByteWriter& u64be(uint64_t v);
    ByteWriter& i32be(int32_t v) { return u32be(static_cast<uint32_t>(v)); }
    ByteWriter& bytes(const void* p, size_t n);
    ByteWriter& bytes(const std::vector<uint8_t>& v) { return bytes(v.data(), v.size()); }
    // Text into a fixed-size field: cut to fieldSize - 1 bytes and NUL-padded to the size.
    ByteWriter& text(const std::string& s, size_t fieldSize);
    ByteWriter& zeros(size_t n);
    // Overwrites 4 bytes at offset (for lengths patched in later); no-op when out of range.
    void patchU32le(size_t offset, uint32_t v);

    size_t size() const { return out_->size(); }
    std::vector<uint8_t>& data() { return *out_; }
    const std::vector<uint8_t>& data() const { return *out_; }
    std::vector<uint8_t> take() { return std::move(*out_); }

private:
    std::vector<uint8_t> own_;
    std::vector<uint8_t>* out_;
};

}  // namespace kv
