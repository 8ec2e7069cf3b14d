// The seal's digest computed in the engine itself, for the files of cache_seal only: the keyed
// BLAKE2b of 32 bytes, the same digest as the interpreter's blake2b(key=..., digest_size=32).
#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace vexil::cache_seal {

// The keyed BLAKE2b (32-byte digest; a key of 1 to 64 bytes) of the parts one after the other;
// none when this processor lacks the vector instructions the code is written for (the caller
// then hashes with the interpreter's module).
std::optional<std::array<unsigned char, 32>> keyed_blake2b(std::string_view key,
                                                           std::initializer_list<std::string_view> parts);

}  // namespace vexil::cache_seal
