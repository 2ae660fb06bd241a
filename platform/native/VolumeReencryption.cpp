#include "platform/VolumeReencryption.h"

namespace win32 {

// The Windows driver keeps no journal beside a volume and re-encrypts nothing.
std::string reencryptionRefusal(const std::string&, const std::string&)
{
    return {};
}

int reencryptVolume(const ReencryptRequest&, std::string& why)
{
    why = "re-encryption is done by the Linux driver service; this Windows build has none";
    return -1;
}

} // namespace win32
