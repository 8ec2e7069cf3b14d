// MD5 digests as lower-case hexadecimal text: of a source text (UTF-8) or bytes, and of a
// path's text form (the key of a file's cache entry).
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/utils/misc.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace py = pybind11;

namespace {

// The interpreter's own MD5 (its built-in module, the one hashlib falls back to) gives the same
// digests as hashlib's; hashlib would load the OpenSSL library first, a few milliseconds of
// every run's start. It hashes what the engine's own code below does not take.
py::handle md5_constructor() {
    static py::handle md5 = [] {
        PyObject* builtin = PyImport_ImportModule("_md5");
        if (builtin) {
            py::object module = py::reinterpret_steal<py::object>(builtin);
            return tk::keep(module.attr("md5"));
        }
        PyErr_Clear();
        return tk::keep(tk::module("hashlib").attr("md5"));
    }();
    return md5;
}

// MD5 (RFC 1321) in the engine itself, for the texts and bytes every import hashes twice (its
// path, its source text): the digest straight into a new text, with no hash object, method
// lookup or call through the interpreter. MD5's words are little-endian: on a big-endian
// processor they are turned as they are read and written.
std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

#define VEXIL_MD5_STEP(f, a, b, c, d, x, t, s) a = b + rotl(a + f(b, c, d) + x + t, s)
#define VEXIL_MD5_F(x, y, z) (z ^ (x & (y ^ z)))
#define VEXIL_MD5_G(x, y, z) (y ^ (z & (x ^ y)))
#define VEXIL_MD5_H(x, y, z) (x ^ y ^ z)
#define VEXIL_MD5_I(x, y, z) (y ^ (x | ~z))

void md5_block(std::uint32_t h[4], const unsigned char* block) {
    std::uint32_t w[16];
    std::memcpy(w, block, sizeof w);
    if constexpr (std::endian::native == std::endian::big)
        for (std::uint32_t& word : w) word = __builtin_bswap32(word);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    VEXIL_MD5_STEP(VEXIL_MD5_F, a, b, c, d, w[0], 0xd76aa478, 7);
    VEXIL_MD5_STEP(VEXIL_MD5_F, d, a, b, c, w[1], 0xe8c7b756, 12);
    VEXIL_MD5_STEP(VEXIL_MD5_F, c, d, a, b, w[2], 0x242070db, 17);
    VEXIL_MD5_STEP(VEXIL_MD5_F, b, c, d, a, w[3], 0xc1bdceee, 22);
    VEXIL_MD5_STEP(VEXIL_MD5_F, a, b, c, d, w[4], 0xf57c0faf, 7);
    VEXIL_MD5_STEP(VEXIL_MD5_F, d, a, b, c, w[5], 0x4787c62a, 12);
    VEXIL_MD5_STEP(VEXIL_MD5_F, c, d, a, b, w[6], 0xa8304613, 17);
    VEXIL_MD5_STEP(VEXIL_MD5_F, b, c, d, a, w[7], 0xfd469501, 22);
    VEXIL_MD5_STEP(VEXIL_MD5_F, a, b, c, d, w[8], 0x698098d8, 7);
    VEXIL_MD5_STEP(VEXIL_MD5_F, d, a, b, c, w[9], 0x8b44f7af, 12);
    VEXIL_MD5_STEP(VEXIL_MD5_F, c, d, a, b, w[10], 0xffff5bb1, 17);
    VEXIL_MD5_STEP(VEXIL_MD5_F, b, c, d, a, w[11], 0x895cd7be, 22);
    VEXIL_MD5_STEP(VEXIL_MD5_F, a, b, c, d, w[12], 0x6b901122, 7);
    VEXIL_MD5_STEP(VEXIL_MD5_F, d, a, b, c, w[13], 0xfd987193, 12);
    VEXIL_MD5_STEP(VEXIL_MD5_F, c, d, a, b, w[14], 0xa679438e, 17);
    VEXIL_MD5_STEP(VEXIL_MD5_F, b, c, d, a, w[15], 0x49b40821, 22);
    VEXIL_MD5_STEP(VEXIL_MD5_G, a, b, c, d, w[1], 0xf61e2562, 5);
    VEXIL_MD5_STEP(VEXIL_MD5_G, d, a, b, c, w[6], 0xc040b340, 9);
    VEXIL_MD5_STEP(VEXIL_MD5_G, c, d, a, b, w[11], 0x265e5a51, 14);
    VEXIL_MD5_STEP(VEXIL_MD5_G, b, c, d, a, w[0], 0xe9b6c7aa, 20);
    VEXIL_MD5_STEP(VEXIL_MD5_G, a, b, c, d, w[5], 0xd62f105d, 5);
    VEXIL_MD5_STEP(VEXIL_MD5_G, d, a, b, c, w[10], 0x02441453, 9);
    VEXIL_MD5_STEP(VEXIL_MD5_G, c, d, a, b, w[15], 0xd8a1e681, 14);
    VEXIL_MD5_STEP(VEXIL_MD5_G, b, c, d, a, w[4], 0xe7d3fbc8, 20);
    VEXIL_MD5_STEP(VEXIL_MD5_G, a, b, c, d, w[9], 0x21e1cde6, 5);
    VEXIL_MD5_STEP(VEXIL_MD5_G, d, a, b, c, w[14], 0xc33707d6, 9);
    VEXIL_MD5_STEP(VEXIL_MD5_G, c, d, a, b, w[3], 0xf4d50d87, 14);
    VEXIL_MD5_STEP(VEXIL_MD5_G, b, c, d, a, w[8], 0x455a14ed, 20);
    VEXIL_MD5_STEP(VEXIL_MD5_G, a, b, c, d, w[13], 0xa9e3e905, 5);
    VEXIL_MD5_STEP(VEXIL_MD5_G, d, a, b, c, w[2], 0xfcefa3f8, 9);
    VEXIL_MD5_STEP(VEXIL_MD5_G, c, d, a, b, w[7], 0x676f02d9, 14);
    VEXIL_MD5_STEP(VEXIL_MD5_G, b, c, d, a, w[12], 0x8d2a4c8a, 20);
    VEXIL_MD5_STEP(VEXIL_MD5_H, a, b, c, d, w[5], 0xfffa3942, 4);
    VEXIL_MD5_STEP(VEXIL_MD5_H, d, a, b, c, w[8], 0x8771f681, 11);
    VEXIL_MD5_STEP(VEXIL_MD5_H, c, d, a, b, w[11], 0x6d9d6122, 16);
    VEXIL_MD5_STEP(VEXIL_MD5_H, b, c, d, a, w[14], 0xfde5380c, 23);
    VEXIL_MD5_STEP(VEXIL_MD5_H, a, b, c, d, w[1], 0xa4beea44, 4);
    VEXIL_MD5_STEP(VEXIL_MD5_H, d, a, b, c, w[4], 0x4bdecfa9, 11);
    VEXIL_MD5_STEP(VEXIL_MD5_H, c, d, a, b, w[7], 0xf6bb4b60, 16);
    VEXIL_MD5_STEP(VEXIL_MD5_H, b, c, d, a, w[10], 0xbebfbc70, 23);
    VEXIL_MD5_STEP(VEXIL_MD5_H, a, b, c, d, w[13], 0x289b7ec6, 4);
    VEXIL_MD5_STEP(VEXIL_MD5_H, d, a, b, c, w[0], 0xeaa127fa, 11);
    VEXIL_MD5_STEP(VEXIL_MD5_H, c, d, a, b, w[3], 0xd4ef3085, 16);
    VEXIL_MD5_STEP(VEXIL_MD5_H, b, c, d, a, w[6], 0x04881d05, 23);
    VEXIL_MD5_STEP(VEXIL_MD5_H, a, b, c, d, w[9], 0xd9d4d039, 4);
    VEXIL_MD5_STEP(VEXIL_MD5_H, d, a, b, c, w[12], 0xe6db99e5, 11);
    VEXIL_MD5_STEP(VEXIL_MD5_H, c, d, a, b, w[15], 0x1fa27cf8, 16);
    VEXIL_MD5_STEP(VEXIL_MD5_H, b, c, d, a, w[2], 0xc4ac5665, 23);
    VEXIL_MD5_STEP(VEXIL_MD5_I, a, b, c, d, w[0], 0xf4292244, 6);
    VEXIL_MD5_STEP(VEXIL_MD5_I, d, a, b, c, w[7], 0x432aff97, 10);
    VEXIL_MD5_STEP(VEXIL_MD5_I, c, d, a, b, w[14], 0xab9423a7, 15);
    VEXIL_MD5_STEP(VEXIL_MD5_I, b, c, d, a, w[5], 0xfc93a039, 21);
    VEXIL_MD5_STEP(VEXIL_MD5_I, a, b, c, d, w[12], 0x655b59c3, 6);
    VEXIL_MD5_STEP(VEXIL_MD5_I, d, a, b, c, w[3], 0x8f0ccc92, 10);
    VEXIL_MD5_STEP(VEXIL_MD5_I, c, d, a, b, w[10], 0xffeff47d, 15);
    VEXIL_MD5_STEP(VEXIL_MD5_I, b, c, d, a, w[1], 0x85845dd1, 21);
    VEXIL_MD5_STEP(VEXIL_MD5_I, a, b, c, d, w[8], 0x6fa87e4f, 6);
    VEXIL_MD5_STEP(VEXIL_MD5_I, d, a, b, c, w[15], 0xfe2ce6e0, 10);
    VEXIL_MD5_STEP(VEXIL_MD5_I, c, d, a, b, w[6], 0xa3014314, 15);
    VEXIL_MD5_STEP(VEXIL_MD5_I, b, c, d, a, w[13], 0x4e0811a1, 21);
    VEXIL_MD5_STEP(VEXIL_MD5_I, a, b, c, d, w[4], 0xf7537e82, 6);
    VEXIL_MD5_STEP(VEXIL_MD5_I, d, a, b, c, w[11], 0xbd3af235, 10);
    VEXIL_MD5_STEP(VEXIL_MD5_I, c, d, a, b, w[2], 0x2ad7d2bb, 15);
    VEXIL_MD5_STEP(VEXIL_MD5_I, b, c, d, a, w[9], 0xeb86d391, 21);
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

#undef VEXIL_MD5_STEP
#undef VEXIL_MD5_F
#undef VEXIL_MD5_G
#undef VEXIL_MD5_H
#undef VEXIL_MD5_I

// The digest of `size` bytes at `data` as a new text of 32 lower-case hexadecimal digits, as
// hexdigest() gives it.
py::object md5_hex_of_bytes(const char* data, std::size_t size) {
    std::uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::size_t whole = size & ~std::size_t(63);
    for (std::size_t at = 0; at < whole; at += 64) md5_block(h, p + at);
    // The rest, the 0x80 mark and the length in bits: one block, or two when they do not fit.
    unsigned char tail[128] = {};
    std::size_t rest = size - whole;
    std::memcpy(tail, p + whole, rest);
    tail[rest] = 0x80;
    std::size_t blocks = rest < 56 ? 1 : 2;
    std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
    std::memcpy(tail + blocks * 64 - 8, &bits, 8);
    for (std::size_t i = 0; i < blocks; ++i) md5_block(h, tail + i * 64);
    PyObject* text = PyUnicode_New(32, 127);
    if (!text) throw py::error_already_set();
    auto* out = static_cast<char*>(PyUnicode_DATA(text));
    static const char digits[] = "0123456789abcdef";
    if constexpr (std::endian::native == std::endian::big)
        for (std::uint32_t& word : h) word = __builtin_bswap32(word);
    const auto* digest = reinterpret_cast<const unsigned char*>(h);
    // Kept a loop: the digits run once per digest, and unrolled they would be more code to fetch.
#pragma GCC unroll 1
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    return py::reinterpret_steal<py::object>(text);
}

// Other byte buffers, and whatever else the interpreter's MD5 takes or refuses, as it does. Out of
// line: the import road hashes texts only.
[[gnu::noinline, gnu::cold]] py::object md5_hex_by_module(py::handle source) {
    return md5_constructor()(source).attr("hexdigest")();
}

py::object md5_hex(py::handle source) {
    PyObject* s = source.ptr();
    if (PyUnicode_Check(s)) {
        // An ASCII text is its own UTF-8; any other is encoded for the digest alone (strict:
        // lone surrogates fail), not kept on the text as its UTF-8 form would be.
        if (PyUnicode_READY(s) != 0) throw py::error_already_set();
        if (PyUnicode_IS_ASCII(s)) return md5_hex_of_bytes(static_cast<const char*>(PyUnicode_DATA(s)), PyUnicode_GET_LENGTH(s));
        PyObject* encoded = PyUnicode_AsUTF8String(s);
        if (!encoded) throw py::error_already_set();
        py::object data = py::reinterpret_steal<py::object>(encoded);
        return md5_hex_of_bytes(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded));
    }
    if (PyBytes_CheckExact(s)) return md5_hex_of_bytes(PyBytes_AS_STRING(s), PyBytes_GET_SIZE(s));
    return md5_hex_by_module(source);
}

}  // namespace

py::object vexil::hashing::md5_hex(py::handle source) { return ::md5_hex(source); }

TESSALY_MODULE(utils_hashing) {
    m.def("md5_hex", [](py::object source) { return md5_hex(source); }, py::arg("source"));
    m.def("md5_hex_of", [](py::object path) { return md5_hex(py::str(path)); }, py::arg("path"));
}
