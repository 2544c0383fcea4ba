// The 64-bit FNV-1a hash that names publish jobs and uploads.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace varnelle::publish {

std::uint64_t fnv(std::string_view bytes);

// The hash as 16 lowercase hexadecimal digits, leading zeros kept.
std::string hex16(std::uint64_t hash);

}  // namespace varnelle::publish
