#pragma once

#include "hash/CompressSelector.h"
#include "hash/HashAlgSHA512Engine_U.h"

#include <vector>

// The one 64-bit design behind SHA-384 and SHA-512; the engines differ in initial values and
// in how many output bytes they write.
namespace hashdetail {

alignas(16) extern const std::uint64_t kSHA512RoundConstants[80];

using SHA512CompressFn = void (*)(std::uint64_t state[8], const std::uint8_t* blocks, std::size_t count);

// The compression function over whole 128-byte blocks: the portable form, and the forms
// this build has for this processor family and this processor runs, fastest first.
void sha512CompressPortable(std::uint64_t state[8], const std::uint8_t* blocks, std::size_t count);
std::vector<NamedCompress<SHA512CompressFn>> sha512CompressAccelerated();

CompressSelector<SHA512CompressFn>& sha512Selector();

void sha512Init(TSHA512Context& context, const std::uint64_t (&initial)[8]) noexcept;
void sha512Update(TSHA512Context& context, const std::uint8_t* input, std::uint32_t inputLen) noexcept;
void sha512Final(THashDigest& digest, TSHA512Context& context, std::size_t outputBytes) noexcept;

} // namespace hashdetail
