// BLAKE3, the standard unkeyed 32-byte hash. Used to derive the log file's
// base name from the library's path; plain portable code, no SIMD, since it
// only ever hashes a few hundred bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumenfeed {

using Blake3Digest = std::array<std::uint8_t, 32>;

// Incremental hasher: update() any number of times, then digest().
// digest() does not change the state, so more input may follow.
class Blake3Hasher {
public:
    Blake3Hasher();

    void update(std::span<const std::uint8_t> input);
    void update(std::string_view input) {
        update(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
    }
    Blake3Digest digest() const;

private:
    static constexpr std::size_t kBlockLen = 64;
    static constexpr std::size_t kChunkLen = 1024;
    using Cv = std::array<std::uint32_t, 8>;

    // The chunk being filled. Its last block stays buffered until more input
    // arrives, because the final block of the whole input must get the ROOT
    // flag (or, in a tree, the chunk's CHUNK_END goes into its parent).
    struct ChunkState {
        Cv cv;
        std::uint64_t counter = 0;
        std::array<std::uint8_t, kBlockLen> block{};
        std::size_t block_len = 0;
        std::size_t blocks_compressed = 0;

        std::size_t len() const { return blocks_compressed * kBlockLen + block_len; }
    };

    struct Output {
        Cv input_cv;
        std::array<std::uint32_t, 16> block_words;
        std::uint64_t counter;
        std::uint32_t block_len;
        std::uint32_t flags;

        Cv chaining_value() const;
        Blake3Digest root_digest() const;
    };

    static Output chunk_output(const ChunkState& chunk);
    static Output parent_output(const Cv& left, const Cv& right);
    void add_chunk_cv(Cv cv, std::uint64_t total_chunks);

    ChunkState chunk_;
    // Chaining values of completed subtrees, one per set bit of the count of
    // completed chunks (the classic stack of the BLAKE3 paper).
    std::vector<Cv> cv_stack_;
};

Blake3Digest blake3(std::span<const std::uint8_t> input);
Blake3Digest blake3(std::string_view input);

// Lower-case hexadecimal, 64 characters.
std::string to_hex(const Blake3Digest& digest);
std::string blake3_hex(std::string_view input);
std::string blake3_hex(std::span<const std::uint8_t> input);

}  // namespace lumenfeed
