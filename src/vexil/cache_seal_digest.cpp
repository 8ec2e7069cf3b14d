// The keyed BLAKE2b of the seal (RFC 7693), with the four columns (then the four diagonals) of
// a round's G functions in one 256-bit vector each. Every cache entry read is hashed whole before
// it is used, and the interpreter's module runs the portable code: about three times the
// instructions for the same digest. The vector code is compiled for AVX2 alone and chosen at run
// time; a processor without it gets none here and keeps the interpreter's module.
#include "vexil/cache_seal_digest.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t kBlock = 128;
constexpr std::size_t kDigest = 32;

constexpr std::uint64_t kIv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// The message schedule of the ten distinct rounds (the eleventh and twelfth repeat the first two).
constexpr std::uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

struct State {
    std::uint64_t h[8];
    std::uint64_t counter = 0;  // bytes given so far (entries are far below 2^64 bytes)
    unsigned char buffer[kBlock];
    std::size_t filled = 0;
};

#define VEXIL_AVX2 __attribute__((target("avx2")))

VEXIL_AVX2 inline __m256i rotr32(__m256i x) { return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
VEXIL_AVX2 inline __m256i rotr24(__m256i x) {
    const __m256i by3 = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5, 6, 7, 0, 1, 2, 11, 12,
                                         13, 14, 15, 8, 9, 10);
    return _mm256_shuffle_epi8(x, by3);
}
VEXIL_AVX2 inline __m256i rotr16(__m256i x) {
    const __m256i by2 = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4, 5, 6, 7, 0, 1, 10, 11,
                                         12, 13, 14, 15, 8, 9);
    return _mm256_shuffle_epi8(x, by2);
}
VEXIL_AVX2 inline __m256i rotr63(__m256i x) { return _mm256_or_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x)); }

// Four G functions at once: lane i of the rows is the i-th G's (a, b, c, d), of x and y its two
// message words.
VEXIL_AVX2 inline void g4(__m256i& a, __m256i& b, __m256i& c, __m256i& d, __m256i x, __m256i y) {
    a = _mm256_add_epi64(_mm256_add_epi64(a, b), x);
    d = rotr32(_mm256_xor_si256(d, a));
    c = _mm256_add_epi64(c, d);
    b = rotr24(_mm256_xor_si256(b, c));
    a = _mm256_add_epi64(_mm256_add_epi64(a, b), y);
    d = rotr16(_mm256_xor_si256(d, a));
    c = _mm256_add_epi64(c, d);
    b = rotr63(_mm256_xor_si256(b, c));
}

VEXIL_AVX2 inline __m256i words(const std::uint64_t* m, const std::uint8_t* s, int first) {
    return _mm256_set_epi64x(static_cast<long long>(m[s[first + 6]]), static_cast<long long>(m[s[first + 4]]),
                             static_cast<long long>(m[s[first + 2]]), static_cast<long long>(m[s[first]]));
}

// One round: the columns, then the diagonals.
VEXIL_AVX2 [[gnu::always_inline]] inline void round(__m256i& row1, __m256i& row2, __m256i& row3, __m256i& row4,
                                                    const std::uint64_t* m, const std::uint8_t* s) {
    g4(row1, row2, row3, row4, words(m, s, 0), words(m, s, 1));
    // The diagonals into the columns: lane i then holds (v[i], v[4 + (i + 1) % 4], ...).
    row2 = _mm256_permute4x64_epi64(row2, _MM_SHUFFLE(0, 3, 2, 1));
    row3 = _mm256_permute4x64_epi64(row3, _MM_SHUFFLE(1, 0, 3, 2));
    row4 = _mm256_permute4x64_epi64(row4, _MM_SHUFFLE(2, 1, 0, 3));
    g4(row1, row2, row3, row4, words(m, s, 8), words(m, s, 9));
    row2 = _mm256_permute4x64_epi64(row2, _MM_SHUFFLE(2, 1, 0, 3));
    row3 = _mm256_permute4x64_epi64(row3, _MM_SHUFFLE(1, 0, 3, 2));
    row4 = _mm256_permute4x64_epi64(row4, _MM_SHUFFLE(0, 3, 2, 1));
}

VEXIL_AVX2 void compress(State& st, const unsigned char* block, bool last) {
    std::uint64_t m[16];
    std::memcpy(m, block, kBlock);  // the words are little-endian, as this processor is
    __m256i row1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(st.h));
    __m256i row2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(st.h + 4));
    __m256i row3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kIv));
    __m256i row4 = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(kIv + 4)),
                                    _mm256_set_epi64x(0, last ? -1LL : 0, 0, static_cast<long long>(st.counter)));
    const __m256i h1 = row1, h2 = row2;
    // Rounds 10 and 11 take the message words as rounds 0 and 1 do: their code is run twice, so
    // that a block's code is ten rounds, not twelve (the count of passes is hidden from the
    // compiler, which would otherwise lay the loop out twice). Unrolled, every message index is
    // a constant.
    int passes = 2;
    __asm__("" : "+r"(passes));
    for (int pass = 1;; ++pass) {
        round(row1, row2, row3, row4, m, kSigma[0]);
        round(row1, row2, row3, row4, m, kSigma[1]);
        if (pass == passes) break;
#pragma GCC unroll 8
        for (int r = 2; r < 10; ++r) round(row1, row2, row3, row4, m, kSigma[r]);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(st.h), _mm256_xor_si256(h1, _mm256_xor_si256(row1, row3)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(st.h + 4), _mm256_xor_si256(h2, _mm256_xor_si256(row2, row4)));
}

// The last block is kept in the buffer until the end: it is compressed with the final flag.
VEXIL_AVX2 void update(State& st, const unsigned char* data, std::size_t size) {
    if (size == 0) return;
    std::size_t room = kBlock - st.filled;
    if (size > room) {
        std::memcpy(st.buffer + st.filled, data, room);
        st.counter += kBlock;
        compress(st, st.buffer, false);
        st.filled = 0;
        data += room;
        size -= room;
        while (size > kBlock) {
            st.counter += kBlock;
            compress(st, data, false);
            data += kBlock;
            size -= kBlock;
        }
    }
    std::memcpy(st.buffer + st.filled, data, size);
    st.filled += size;
}

VEXIL_AVX2 std::array<unsigned char, kDigest> digest(std::string_view key, std::initializer_list<std::string_view> parts) {
    State st;
    std::memcpy(st.h, kIv, sizeof st.h);
    // The parameter block: digest length, key length, fan-out 1, depth 1.
    st.h[0] ^= 0x01010000ULL | (static_cast<std::uint64_t>(key.size()) << 8) | kDigest;
    std::memset(st.buffer, 0, kBlock);
    std::memcpy(st.buffer, key.data(), key.size());
    st.filled = kBlock;  // the key, padded, is the first block
    for (std::string_view part : parts) update(st, reinterpret_cast<const unsigned char*>(part.data()), part.size());
    st.counter += st.filled;
    std::memset(st.buffer + st.filled, 0, kBlock - st.filled);
    compress(st, st.buffer, true);
    std::array<unsigned char, kDigest> out;
    std::memcpy(out.data(), st.h, kDigest);
    return out;
}

}  // namespace

std::optional<std::array<unsigned char, 32>> vexil::cache_seal::keyed_blake2b(std::string_view key,
                                                                             std::initializer_list<std::string_view> parts) {
    static const bool vector_ok = __builtin_cpu_supports("avx2");
    if (!vector_ok || key.empty() || key.size() > 64) return std::nullopt;
    return digest(key, parts);
}
