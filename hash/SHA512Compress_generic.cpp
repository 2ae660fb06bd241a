// Processors without a vector form of SHA-512 in this program use the portable one.
#include "hash/SHA512Core.h"

namespace hashdetail {

std::vector<NamedCompress<SHA512CompressFn>> sha512CompressAccelerated()
{
    return {};
}

} // namespace hashdetail
