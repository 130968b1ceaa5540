#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "blake3.h"
#include "blake3_expected.h"

using lumenfeed::blake3_hex;
using lumenfeed::Blake3Hasher;
using lumenfeed::to_hex;

namespace {

// The same bytes that blake3_expected.py hands to b3sum.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
    return data;
}

}  // namespace

// Lengths around the block (64) and chunk (1024) edges and a 1 MiB + 1 input,
// so that single blocks, single chunks and deep chunk trees are all checked.
TEST(Blake3, MatchesB3sum) {
    for (const auto& expected : kBlake3Expected) {
        EXPECT_EQ(blake3_hex(std::span<const std::uint8_t>(pattern(expected.length))), expected.hex)
            << expected.length << " bytes";
    }
}

TEST(Blake3, IncrementalUpdatesMatchOneShot) {
    // Piece sizes that straddle block and chunk boundaries in different ways.
    const std::size_t steps[] = {1, 7, 63, 64, 65, 1000, 1024, 1025, 4096};
    for (const auto& expected : kBlake3Expected) {
        auto data = pattern(expected.length);
        for (std::size_t step : steps) {
            Blake3Hasher hasher;
            for (std::size_t at = 0; at < data.size(); at += step)
                hasher.update(std::span<const std::uint8_t>(data).subspan(at, std::min(step, data.size() - at)));
            EXPECT_EQ(to_hex(hasher.digest()), expected.hex) << expected.length << " bytes in steps of " << step;
        }
    }
}

TEST(Blake3, DigestLeavesTheHasherUsable) {
    auto data = pattern(3073);
    Blake3Hasher hasher;
    hasher.update(std::span<const std::uint8_t>(data).first(2048));
    (void)hasher.digest();
    hasher.update(std::span<const std::uint8_t>(data).subspan(2048));
    EXPECT_EQ(to_hex(hasher.digest()), blake3_hex(std::span<const std::uint8_t>(data)));
}
