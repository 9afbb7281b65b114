/*
 * Checks a bounded byte reader and a chained byte writer. The reader decodes little- and
 * big-endian integers from a buffer. Any read, skip or seek past the end leaves it failed, after
 * which it returns zeros and reports nothing remaining. It reads fixed-width text fields cut at
 * the first NUL. The writer test writes mixed fields, patches one in place and reads them back, so
 * both sides are checked to agree on the layout.
 */
#include <gtest/gtest.h>

#include "platform/byte_io.h"

namespace {

TEST(ByteReader, ReadsBothByteOrders) {
    // Twelve bytes: r reads 2+2+4+4 of them, so all are used, and the last four, FF FF FF FE read
    // big-endian, give -2.
    const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF, 0xFF, 0xFF, 0xFE};
    kv::ByteReader r(data, sizeof data);
    EXPECT_EQ(r.u16le(), 0x0201);
    EXPECT_EQ(r.u16be(), 0x0304);
    EXPECT_EQ(r.u32le(), 0x08070605u);
    EXPECT_EQ(r.i32be(), -2);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);

    kv::ByteReader q(data, sizeof data);
    EXPECT_EQ(q.u64le(), 0x0807060504030201ull);
    // After the eight-byte read, the last four bytes read little-endian give 0xFEFFFFFF, which as
    // a signed value is negative.
    EXPECT_EQ(q.i32le(), static_cast<int32_t>(0xFEFFFFFF));
    kv::ByteReader b(data, sizeof data);
    EXPECT_EQ(b.u64be(), 0x0102030405060708ull);
}

TEST(ByteReader, NeverReadsPastTheEnd) {
    const uint8_t data[] = {1, 2, 3};
    struct Case { const char* what; std::function<bool(kv::ByteReader&)> read; } cases[] = {
        {"u32", [](kv::ByteReader& r) { return r.u32le() == 0; }},
        {"u64be", [](kv::ByteReader& r) { return r.u64be() == 0; }},
        {"bytes", [](kv::ByteReader& r) { return r.bytes(4).empty(); }},
        {"text", [](kv::ByteReader& r) { return r.text(4).empty(); }},
        {"skip", [](kv::ByteReader& r) { return !r.skip(4); }},
        {"huge", [](kv::ByteReader& r) { return !r.skip(SIZE_MAX); }},
        {"seek", [](kv::ByteReader& r) { return !r.seek(4); }},
    };
    for (auto& c : cases) {
        kv::ByteReader r(data, sizeof data);
        EXPECT_TRUE(c.read(r)) << c.what;
        EXPECT_FALSE(r.ok()) << c.what;
        // Once failed, even a one-byte read that would fit in three bytes gives 0.
        EXPECT_EQ(r.u8(), 0) << c.what << ": stays failed";
        EXPECT_EQ(r.remaining(), 0u) << c.what;
    }
    // A null buffer with a nonzero length is never read from: u8 gives 0 and the reader reports
    // failure.
    kv::ByteReader empty(static_cast<const uint8_t*>(nullptr), 10);
    EXPECT_EQ(empty.u8(), 0);
    EXPECT_FALSE(empty.ok());
}

TEST(ByteReader, TextFieldsStopAtNulAndConsumeTheField) {
    const uint8_t data[] = {'a', 'b', 0, 'z', 'c', 'd', 'e', 'f', 7};
    kv::ByteReader r(data, sizeof data);
    // The field a, b, NUL, z yields only "ab" but consumes all four bytes, so the next field
    // starts at c.
    EXPECT_EQ(r.text(4), "ab");
    EXPECT_EQ(r.text(4), "cdef");  // no NUL: the whole field
    EXPECT_EQ(r.u8(), 7);
    EXPECT_TRUE(r.ok());
}

TEST(ByteWriter, WritesWhatTheReaderReads) {
    kv::ByteWriter w;
    w.u8(9).u16le(0x1234).u32be(0xA1B2C3D4).u64le(42).text("hello world", 6).i32le(-5);
    // Offset 3 is past the u8 (1 byte) and u16 (2 bytes), so this overwrites the big-endian
    // A1B2C3D4 with 0x01020304 in little-endian order.
    w.patchU32le(3, 0x01020304);
    // Only two bytes remain at size()-2, so a four-byte patch would run past the end; the i32le
    // read below still giving -5 confirms it.
    w.patchU32le(w.size() - 2, 1);  // out of range: ignored
    auto bytes = w.take();
    // text writes a fixed six-byte field: 1+2+4+8+6+4 = 25 bytes in all.
    ASSERT_EQ(bytes.size(), 1u + 2 + 4 + 8 + 6 + 4);
    kv::ByteReader r(bytes);
    EXPECT_EQ(r.u8(), 9);
    EXPECT_EQ(r.u16le(), 0x1234);
    EXPECT_EQ(r.u32le(), 0x01020304u);
    EXPECT_EQ(r.u64le(), 42u);
    // The six-byte field comes back as "hello", the text before its end, not six characters of the
    // source.
    EXPECT_EQ(r.text(6), "hello");
    EXPECT_EQ(r.i32le(), -5);
    EXPECT_TRUE(r.ok());
}

}  // namespace
