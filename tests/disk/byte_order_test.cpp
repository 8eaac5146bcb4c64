/*
 * Checks the byte-order helpers. swap_bytes16 swaps each complete pair of bytes and leaves a
 * trailing odd byte alone; it undoes itself when applied twice and does nothing at length zero.
 * Big-endian values are written and read at 16, 32 and 64 bits. Fixed-width text fields are cut to
 * leave room for a terminator and read up to a terminator, or across the full width when there is
 * none.
 */
#include "disk/byte_order.h"

#include <gtest/gtest.h>

#include <vector>

namespace drovik {
namespace {

TEST(SwapBytes16, SwapsCompletePairsAndLeavesAnOddByte) {
    struct Case {
        std::vector<std::uint8_t> in, out;
    };
    const Case cases[] = {
        {{1}, {1}},
        {{1, 2}, {2, 1}},
        {{1, 2, 3}, {2, 1, 3}},
        {{1, 2, 3, 4, 5}, {2, 1, 4, 3, 5}},
        {{1, 2, 3, 4, 5, 6, 7}, {2, 1, 4, 3, 6, 5, 7}},
    };
    for (const auto& c : cases) {
        auto buf = c.in;
        swap_bytes16(buf.data(), buf.size());
        EXPECT_EQ(buf, c.out) << "length " << c.in.size();
        swap_bytes16(buf.data(), buf.size());
        EXPECT_EQ(buf, c.in) << "twice restores, length " << c.in.size();
    }
}

TEST(SwapBytes16, ZeroLengthTouchesNothing) {
    std::uint8_t b[2] = {1, 2};
    swap_bytes16(b, 0);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 2);
}

TEST(BigEndian, SixtyFourBitFieldsAreTwoHalvesHighFirst) {
    std::uint8_t b[8] = {};
    put_be64(b, 0x0102030405060708ull);
    const std::uint8_t expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(std::equal(b, b + 8, expected));
    // The 64-bit value is laid out high half first, so the 32-bit read at offset 4 gives its low
    // half and the 16-bit read at offset 6 gives its lowest two bytes.
    EXPECT_EQ(get_be64(b), 0x0102030405060708ull);
    EXPECT_EQ(get_be32(b + 4), 0x05060708u);
    EXPECT_EQ(get_be16(b + 6), 0x0708u);
}

TEST(TextFields, AreCutToFitAndReadUpToTheirTerminator) {
    std::uint8_t field[8];
    put_text(field, 8, "abcdefghij");
    EXPECT_EQ(get_text(field, 8), "abcdefg");  // room kept for the terminator
    put_text(field, 8, "ab");
    EXPECT_EQ(get_text(field, 8), "ab");
    const std::uint8_t full[4] = {'w', 'x', 'y', 'z'};  // no terminator at full width
    // A field filled to its full width is read in full, without running past its length.
    EXPECT_EQ(get_text(full, 4), "wxyz");
}

}  // namespace
}  // namespace drovik
