/*
 * Hashes bytes, then prints the fixed-width hex that ends a job id.
 */
#include "core/publish/fnv.hpp"

#include <fmt/format.h>

namespace varnelle::publish {

std::uint64_t fnv(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Unsigned, so bytes from 0x80 up do not sign-extend into the hash.
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string hex16(std::uint64_t hash) { return fmt::format("{:016x}", hash); }

}  // namespace varnelle::publish
