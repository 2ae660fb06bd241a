// libFuzzer target: arbitrary text into the registry file parser. A text that parses must
// serialise to a text that parses to the same values, and a refusal must be a RegistryError
// (anything else escaping is a finding, as is a crash or a slow input).
#include "platform/machine/RegistryFile.h"

#include <cstdlib>
#include <string_view>

using machine::RegistryError;
using machine::RegistryFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    RegistryFile parsed;
    try {
        parsed = RegistryFile::parse(text, "fuzz");
    } catch (const RegistryError&) {
        return 0;
    }
    const std::string once = parsed.serialize();
    const std::string twice = RegistryFile::parse(once, "round trip").serialize();
    if (once != twice)
        std::abort();
    return 0;
}
