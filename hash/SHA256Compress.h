#pragma once

#include "hash/CompressSelector.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The SHA-256 compression function, in a portable form and, where the processor has them,
// on the SHA instructions.
namespace hashdetail {

using SHA256CompressFn = void (*)(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);

extern const std::uint32_t kSHA256RoundConstants[64];

void sha256CompressPortable(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);
// The accelerated forms this build has and this processor runs, fastest first.
std::vector<NamedCompress<SHA256CompressFn>> sha256CompressAccelerated();

CompressSelector<SHA256CompressFn>& sha256Selector();

} // namespace hashdetail
