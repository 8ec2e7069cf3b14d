// The seal's digest: keyed BLAKE2b (RFC 7693), computed here rather than through the
// interpreter's BLAKE2 object. The seal of every entry the loader takes from the cache is
// checked at the module's import; through the interpreter's object that check made three calls
// (constructor with keywords, update, digest), each a fresh object, and ran an unrolled
// compression whose code pushed the interpreter's own out of the processor's caches between one
// module and the next. This one is a plain loop over a small table, and the state after the key
// block, the same for every message of one key, is kept from one seal to the next.
#include "vexil/cache_seal_parts.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t kBlock = 128;

constexpr std::uint64_t kIv[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                  0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                  0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

constexpr unsigned char kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

inline std::uint64_t rotr(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

inline void mix(std::uint64_t* v, int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 63);
}

// One compression of a whole block; `count` is the number of message bytes up to and including
// this block (a 64-bit count: no message here comes near 2^64 bytes).
void compress(std::uint64_t* h, const unsigned char* block, std::uint64_t count, bool last) {
    std::uint64_t m[16], v[16];
    for (int i = 0; i < 16; ++i) m[i] = load64(block + 8 * i);
    for (int i = 0; i < 8; ++i) {
        v[i] = h[i];
        v[i + 8] = kIv[i];
    }
    v[12] ^= count;
    if (last) v[14] = ~v[14];
    for (const auto& s : kSigma) {
        mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

// The state after the key block for one key and digest size, kept for the process (one key per
// user, one size): every seal starts from it.
struct Keyed {
    std::string key;
    std::size_t size = 0;
    std::uint64_t h[8] = {};
};

const Keyed& keyed_state(std::string_view key, std::size_t size) {
    static Keyed* kept = new Keyed;  // for the process
    if (kept->size != size || kept->key != key) {
        Keyed made;
        made.key = std::string(key);
        made.size = size;
        for (int i = 0; i < 8; ++i) made.h[i] = kIv[i];
        made.h[0] ^= 0x01010000ULL ^ (static_cast<std::uint64_t>(key.size()) << 8) ^ size;
        unsigned char block[kBlock] = {};
        std::memcpy(block, key.data(), key.size());
        // Not the last block: a seal's message is never empty (it holds the magic).
        compress(made.h, block, kBlock, false);
        *kept = std::move(made);
    }
    return *kept;
}

}  // namespace

void vexil::cache_seal::keyed_blake2b(std::string_view key, std::initializer_list<std::string_view> message,
                                      unsigned char* out, std::size_t size) {
    if (key.empty() || key.size() > 64 || size == 0 || size > 64) throw std::invalid_argument("BLAKE2b key or digest size");
    std::size_t total = 0;
    for (std::string_view part : message) total += part.size();
    if (total == 0) throw std::invalid_argument("BLAKE2b seal of an empty message");
    std::uint64_t h[8];
    std::memcpy(h, keyed_state(key, size).h, sizeof h);
    // The message's bytes go through `pending` (a partial block), or straight from the parts
    // when a whole block lies in one; the block that ends the message is held back for the
    // final compression, even when it is whole.
    unsigned char pending[kBlock];
    std::size_t filled = 0;
    std::uint64_t count = kBlock, left = total;
    for (std::string_view part : message) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(part.data());
        std::size_t n = part.size();
        while (n > 0) {
            if (filled == 0 && n >= kBlock && left > kBlock) {
                count += kBlock;
                compress(h, p, count, false);
                p += kBlock;
                n -= kBlock;
                left -= kBlock;
                continue;
            }
            std::size_t take = std::min(kBlock - filled, n);
            std::memcpy(pending + filled, p, take);
            filled += take;
            p += take;
            n -= take;
            left -= take;
            if (filled == kBlock && left > 0) {
                count += kBlock;
                compress(h, pending, count, false);
                filled = 0;
            }
        }
    }
    std::memset(pending + filled, 0, kBlock - filled);
    compress(h, pending, count + filled, true);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(h[i / 8] >> (8 * (i % 8)));
}
