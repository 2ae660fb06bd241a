// Processors without an accelerated SHA-256 path in this program use the portable form.
#include "hash/SHA256Compress.h"

namespace hashdetail {

std::vector<NamedCompress<SHA256CompressFn>> sha256CompressAccelerated()
{
    return {};
}

} // namespace hashdetail
