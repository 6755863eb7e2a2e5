// A plain MD5 over a string held in memory. Computing it here rather than through a crypto
// library keeps a command from loading and initialising one for a lock file name.
#include "common/md5.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// One constant per step, chosen by the step number i in transform.
constexpr std::array<std::uint32_t, 64> kSines = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Four rotation amounts per round, read as kShifts[round * 4 + i % 4]: step 17 lies in round 1
// with i % 4 = 1, so it rotates by kShifts[5] = 9.
constexpr std::array<unsigned, 16> kShifts = {7, 12, 17, 22, 5, 9,  14, 20,
                                              4, 11, 16, 23, 6, 10, 15, 21};

// n comes from kShifts, 4 to 23, so neither shift reaches 32 bits.
std::uint32_t rotateLeft(std::uint32_t x, unsigned n) {
    return (x << n) | (x >> (32U - n));
}

void transform(std::array<std::uint32_t, 4>& state, const unsigned char* block) {
    std::array<std::uint32_t, 16> words{};
    for (std::size_t i = 0; i < words.size(); ++i) {
        const unsigned char* b = block + 4 * i;
        // Words are read little-endian whatever the host: bytes 01 02 03 04 give 0x04030201.
        words[i] = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8U |
                   static_cast<std::uint32_t>(b[2]) << 16U |
                   static_cast<std::uint32_t>(b[3]) << 24U;
    }
    std::uint32_t a = state[0];
    std::uint32_t b = state[1];
    std::uint32_t c = state[2];
    std::uint32_t d = state[3];
    for (unsigned i = 0; i < 64; ++i) {
        // Each round of 16 steps has its own f and its own order of words: step 17 reads word (5 *
        // 17 + 1) % 16 = 6, step 33 word (3 * 33 + 5) % 16 = 8, step 50 word 350 % 16 = 14.
        const unsigned round = i / 16;
        std::uint32_t f = 0;
        unsigned g = 0;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
            break;
        }
        const std::uint32_t rotated =
            rotateLeft(a + f + kSines[i] + words[g], kShifts[round * 4 + i % 4]);
        // The registers move one place, a taking d's old value, and only b receives the new sum.
        a = d;
        d = c;
        c = b;
        b += rotated;
    }
    // The block's result is added to the starting state rather than replacing it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

namespace zavik {

std::string md5Hex(std::string_view text) {
    std::array<std::uint32_t, 4> state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    // Whole 64-byte blocks are hashed straight from text; 100 bytes give one such block and a tail
    // of 36.
    std::size_t whole = text.size() / 64 * 64;
    for (std::size_t offset = 0; offset < whole; offset += 64)
        transform(state, reinterpret_cast<const unsigned char*>(text.data()) + offset);

    // The tail, the 0x80 marker, zeros, and the length in bits as 64 little-endian bits: one
    // block, or two when the tail leaves no room for the length.
    std::array<unsigned char, 128> tail{};
    const std::size_t rest = text.size() - whole;
    std::memcpy(tail.data(), text.data() + whole, rest);
    tail[rest] = 0x80;
    // The marker and the 8-byte length need 9 bytes, so a tail of 56 to 63 bytes spills into a
    // second block. A tail of 36 puts the length 800 at tail[56..63]; empty text makes one block
    // of marker and zero length.
    const std::size_t blocks = rest < 56 ? 1 : 2;
    const std::uint64_t bits = static_cast<std::uint64_t>(text.size()) * 8U;
    for (unsigned i = 0; i < 8; ++i)
        tail[blocks * 64 - 8 + i] = static_cast<unsigned char>(bits >> (8U * i));
    for (std::size_t i = 0; i < blocks; ++i)
        transform(state, tail.data() + 64 * i);

    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    // Each word is written low byte first, each byte high digit first: 4 words of 4 bytes give the
    // 32 digits.
    for (const std::uint32_t word : state) {
        for (unsigned i = 0; i < 4; ++i) {
            const auto byte = static_cast<unsigned>(word >> (8U * i)) & 0xffU;
            out += hex[byte >> 4U];
            out += hex[byte & 0x0fU];
        }
    }
    return out;
}

} // namespace zavik
