// The parts of the cache's seal (tessaly.vexil.cache_seal), for its own files only.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

namespace vexil::cache_seal {

// The keyed BLAKE2b digest (`size` bytes, at most 64, into `out`) of the parts of `message`
// taken as one text, as any BLAKE2b gives it for that key (1 to 64 bytes) and size. The message
// is never empty (a seal's holds its magic): std::invalid_argument otherwise.
void keyed_blake2b(std::string_view key, std::initializer_list<std::string_view> message, unsigned char* out,
                   std::size_t size);

}  // namespace vexil::cache_seal
