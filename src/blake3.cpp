/*
 * Computes 32-byte BLAKE3 digests incrementally. update() splits input into chunks and blocks,
 * chains full blocks through compress() and passes each finished chunk to add_chunk_cv(), which
 * joins equal-sized subtrees on cv_stack_. The last block and chunk are held back until more input
 * arrives, because their flags depend on whether they end the message. digest() folds the open
 * chunk with the stack and marks only the topmost node as root; it changes no state, so hashing
 * can continue afterwards.
 */
#include "blake3.h"

#include <algorithm>

namespace lumenfeed {

namespace {

// Starts each chunk, serves as input chaining value of parent nodes and fills the third row of the
// compression state.
constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr std::array<std::size_t, 16> kMsgPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// These bits keep the roles of a compression apart and can be combined: a message of a single
// block uses start, end and root, 1 + 2 + 8 = 11.
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;

// n must be 1 to 31, since a shift by 32 is undefined.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void g(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
    s[a] = s[a] + s[b] + mx;
    s[d] = rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + my;
    s[d] = rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 7);
}

void round_fn(std::array<std::uint32_t, 16>& s, const std::array<std::uint32_t, 16>& m) {
    // Columns, then diagonals.
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    // Diagonals need the results of all four columns. Within either group the calls touch separate
    // words, so their order is free.
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
}

std::array<std::uint32_t, 16> compress(const std::array<std::uint32_t, 8>& cv,
                                       const std::array<std::uint32_t, 16>& block_words, std::uint64_t counter,
                                       std::uint32_t block_len, std::uint32_t flags) {
    std::array<std::uint32_t, 16> s = {
        cv[0],  cv[1],  cv[2],  cv[3],
        cv[4],  cv[5],  cv[6],  cv[7],
        kIv[0], kIv[1], kIv[2], kIv[3],
        static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32), block_len, flags,
    };
    std::array<std::uint32_t, 16> m = block_words;
    for (int r = 0; r < 7; ++r) {
        round_fn(s, m);
        // The message is reordered between rounds only, so the seventh needs no permutation after
        // it.
        if (r == 6) break;
        std::array<std::uint32_t, 16> permuted;
        for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[kMsgPermutation[i]];
        m = permuted;
    }
    for (std::size_t i = 0; i < 8; ++i) {
        // The order matters: s[i] must take the upper word before cv is mixed into that word.
        s[i] ^= s[i + 8];
        s[i + 8] ^= cv[i];
    }
    return s;
}

// Reads exactly 64 bytes as little-endian words on any host: bytes 01 02 00 00 become 0x00000201.
std::array<std::uint32_t, 16> words_from_block(const std::uint8_t* block) {
    std::array<std::uint32_t, 16> words;
    for (std::size_t i = 0; i < 16; ++i) {
        const std::uint8_t* p = block + 4 * i;
        words[i] = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                   std::uint32_t(p[3]) << 24;
    }
    return words;
}

}  // namespace

Blake3Hasher::Cv Blake3Hasher::Output::chaining_value() const {
    auto out = compress(input_cv, block_words, counter, block_len, flags);
    Cv cv;
    std::copy_n(out.begin(), 8, cv.begin());
    return cv;
}

Blake3Digest Blake3Hasher::Output::root_digest() const {
    // The root output is always produced with counter 0; only 32 bytes are
    // needed, so one compression suffices.
    auto out = compress(input_cv, block_words, 0, block_len, flags | kRoot);
    Blake3Digest digest;
    for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t b = 0; b < 4; ++b) digest[4 * i + b] = static_cast<std::uint8_t>(out[i] >> (8 * b));
    return digest;
}

Blake3Hasher::Blake3Hasher() { chunk_.cv = kIv; }

Blake3Hasher::Output Blake3Hasher::chunk_output(const ChunkState& chunk) {
    std::uint32_t flags = (chunk.blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd;
    // Copies only the valid bytes, so leftovers of an earlier block never enter the padding. The
    // length passed to compress() tells padding from real zeros.
    std::array<std::uint8_t, kBlockLen> block{};
    std::copy_n(chunk.block.begin(), chunk.block_len, block.begin());
    return Output{chunk.cv, words_from_block(block.data()), chunk.counter, static_cast<std::uint32_t>(chunk.block_len),
                  flags};
}

// Left fills words 0 to 7 and right 8 to 15, so swapping them changes the hash.
Blake3Hasher::Output Blake3Hasher::parent_output(const Cv& left, const Cv& right) {
    std::array<std::uint32_t, 16> words;
    std::copy(left.begin(), left.end(), words.begin());
    std::copy(right.begin(), right.end(), words.begin() + 8);
    return Output{kIv, words, 0, static_cast<std::uint32_t>(kBlockLen), kParent};
}

// The stack holds one subtree per set bit of the count. For chunk 4 (binary 100) it joins chunks 3
// and 4, then that pair with 1 and 2. A count of 0 would never end the loop, so callers pass at
// least 1.
void Blake3Hasher::add_chunk_cv(Cv cv, std::uint64_t total_chunks) {
    // Each trailing zero bit of the chunk count closes one complete subtree.
    while ((total_chunks & 1) == 0) {
        cv = parent_output(cv_stack_.back(), cv).chaining_value();
        cv_stack_.pop_back();
        total_chunks >>= 1;
    }
    cv_stack_.push_back(cv);
}

void Blake3Hasher::update(std::span<const std::uint8_t> input) {
    while (!input.empty()) {
        // A full chunk is closed only now that more input exists; otherwise it might be the root,
        // which needs a different flag.
        if (chunk_.len() == kChunkLen) {
            Cv cv = chunk_output(chunk_).chaining_value();
            std::uint64_t total_chunks = chunk_.counter + 1;
            add_chunk_cv(cv, total_chunks);
            chunk_ = ChunkState{};
            chunk_.cv = kIv;
            chunk_.counter = total_chunks;
        }
        // Fill the chunk block by block; a full block is compressed only when
        // more input follows it.
        std::size_t chunk_room = kChunkLen - chunk_.len();
        std::span<const std::uint8_t> part = input.first(std::min(chunk_room, input.size()));
        input = input.subspan(part.size());
        while (!part.empty()) {
            if (chunk_.block_len == kBlockLen) {
                std::uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
                auto out = compress(chunk_.cv, words_from_block(chunk_.block.data()), chunk_.counter,
                                    static_cast<std::uint32_t>(kBlockLen), flags);
                std::copy_n(out.begin(), 8, chunk_.cv.begin());
                ++chunk_.blocks_compressed;
                chunk_.block_len = 0;
            }
            // The flush above leaves room in the block, so each pass takes at least one byte.
            std::size_t take = std::min(kBlockLen - chunk_.block_len, part.size());
            std::copy_n(part.begin(), take, chunk_.block.begin() + chunk_.block_len);
            chunk_.block_len += take;
            part = part.subspan(take);
        }
    }
}

Blake3Digest Blake3Hasher::digest() const {
    Output output = chunk_output(chunk_);
    // Goes from the newest, smallest subtree to the oldest, always as left sibling. With 7 chunks,
    // 5-6 joins 7 first, then 1-4 joins the result. With an empty stack the chunk itself is the
    // root.
    for (std::size_t i = cv_stack_.size(); i > 0; --i)
        output = parent_output(cv_stack_[i - 1], output.chaining_value());
    return output.root_digest();
}

Blake3Digest blake3(std::span<const std::uint8_t> input) {
    Blake3Hasher hasher;
    hasher.update(input);
    return hasher.digest();
}

Blake3Digest blake3(std::string_view input) {
    Blake3Hasher hasher;
    hasher.update(input);
    return hasher.digest();
}

std::string to_hex(const Blake3Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digest.size());
    for (std::uint8_t b : digest) {
        // High half first, so 0x4F prints as "4f".
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

std::string blake3_hex(std::string_view input) { return to_hex(blake3(input)); }
std::string blake3_hex(std::span<const std::uint8_t> input) { return to_hex(blake3(input)); }

}  // namespace lumenfeed
