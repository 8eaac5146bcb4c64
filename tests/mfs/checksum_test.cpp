#include "mfs/checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "disk/byte_order.h"

namespace drovik {
namespace {

TEST(MfsChecksum, KnownValue) {
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    // The field (bytes 4..7) lies beyond the data, so nothing is replaced.
    EXPECT_EQ(mfs_checksum(abc, 1), 0xCA6598D0u);
    EXPECT_EQ(mfs_checksum(std::span<const std::uint8_t>{}, 0), 0u);
}

TEST(MfsChecksum, StoreThenVerifyAndFieldIndependence) {
    std::mt19937 rng(7);
    struct Record {
        std::size_t length, k;
    };
    // Super headers, zone maps, inodes, log sectors.
    const Record records[] = {{232, 2}, {280, 2}, {512, 10}, {1024, 24}, {512, 12}, {512, 1}};
    for (const auto& r : records) {
        std::vector<std::uint8_t> data(r.length);
        for (auto& b : data) {
            b = static_cast<std::uint8_t>(rng());
        }
        const std::uint32_t before = mfs_checksum(data, r.k);
        // Whatever the field holds, the computed value stays the same.
        for (std::size_t i = 0; i < 4; ++i) {
            data[4 * r.k + i] ^= 0xFF;
            EXPECT_EQ(mfs_checksum(data, r.k), before) << r.length << "/" << r.k;
        }
        mfs_checksum_store(data, r.k);
        EXPECT_EQ(get_be32(&data[4 * r.k]), before);
        EXPECT_TRUE(mfs_checksum_verify(data, r.k));
        data[r.length - 1] ^= 1;
        EXPECT_FALSE(mfs_checksum_verify(data, r.k)) << "a changed byte breaks the checksum";
    }
}

TEST(MfsChecksum, FieldOutsideTheDataNeverVerifies) {
    std::vector<std::uint8_t> data(6, 0);
    EXPECT_FALSE(mfs_checksum_verify(data, 1));
    mfs_checksum_store(data, 1);  // must not write past the end
    EXPECT_EQ(data, std::vector<std::uint8_t>(6, 0));
}

}  // namespace
}  // namespace drovik
