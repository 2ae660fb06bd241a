// The registry's keys and values, read from the machine's registry file at each open.
#include "platform/emulated/EmulatedObjects.h"

#include "platform/machine/MachineRegistry.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <optional>

namespace win32::emulated {

using namespace ::machine;

// A value's type goes to the caller as the file gives it.
static_assert(RegistryValue::kNone == REG_NONE && RegistryValue::kString == REG_SZ &&
              RegistryValue::kBinary == REG_BINARY && RegistryValue::kDword == REG_DWORD);

// The separator goes in only between two non-empty parts, so "A" and "B" give "A\B", while an
// empty base and "B" give "B" with no leading backslash.
std::string joinedKey(const std::string& base, std::string_view sub)
{
    std::string name = base;
    if (!name.empty() && !sub.empty())
        name += '\\';
    name.append(sub);
    return name;
}

// Loads the registry for one open; a broken file is said once on stderr, where a person
// running the program sees why the driver looks uninstalled.
std::optional<RegistryFile> loadRegistry()
{
    try {
        return loadMachineRegistry();
    } catch (const RegistryError& e) {
        static std::atomic<bool> said{false};
        // exchange hands back the earlier value, so of several threads failing at once exactly one
        // prints. Later failures still return nullopt, without a word.
        if (!said.exchange(true))
            std::cerr << "murkwell: the machine's registry cannot be used: " << e.what() << '\n';
        return std::nullopt;
    }
}

// The handle gets its own name and list of values, taken from the registry as loaded here.
// RegQueryValueExA answers from that list alone, so a change to the file shows only after the key
// is opened again.
LONG EmulatedApi::RegOpenKeyExA(HKEY key, const char* subKey, DWORD /*options*/, REGSAM /*access*/, HKEY* result)
{
    if (result == nullptr)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    std::string base;
    // The predefined root is a constant and not an entry in the handle table, so it is told apart
    // before find and stands for the empty name. For another key the stored full name becomes the
    // base: a handle on "A" opened with "B" looks up "A\B".
    if (key != HKEY_LOCAL_MACHINE) {
        auto parent = find<RegistryKey>(key);
        if (parent == nullptr)
            return static_cast<LONG>(ERROR_INVALID_HANDLE);
        base = parent->name;
    }
    const std::string name = joinedKey(base, subKey != nullptr ? subKey : "");
    auto registry = loadRegistry();
    if (!registry)
        return static_cast<LONG>(ERROR_BADDB);
    // An empty name is the root itself, which opens without being looked up as a key.
    if (!name.empty() && !registry->hasKey(name))
        return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    auto opened = std::make_shared<RegistryKey>();
    opened->name = name;
    opened->values = registry->values(name);
    *result = reinterpret_cast<HKEY>(insert(std::move(opened)));
    return static_cast<LONG>(ERROR_SUCCESS);
}

LONG EmulatedApi::RegQueryValueExA(HKEY key, const char* valueName, DWORD* /*reserved*/, DWORD* type, BYTE* data,
                                   DWORD* dataSize)
{
    auto opened = find<RegistryKey>(key);
    if (opened == nullptr)
        return static_cast<LONG>(ERROR_INVALID_HANDLE);
    const std::string_view name = valueName != nullptr ? valueName : "";
    auto it = std::find_if(opened->values.begin(), opened->values.end(),
                           [&](const auto& v) { return equalsIgnoringCase(v.first, name); });
    if (it == opened->values.end())
        return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    const RegistryValue& value = it->second;
    // Set before the size check, so a caller that is told ERROR_MORE_DATA already knows the type.
    if (type != nullptr)
        *type = value.type;
    if (data != nullptr) {
        if (dataSize == nullptr)
            return static_cast<LONG>(ERROR_INVALID_PARAMETER);
        // With room for 2 bytes and a value of 4, nothing is copied, the size becomes 4 and the
        // caller can retry with enough room. A null data pointer skips this and just reports the
        // size.
        if (*dataSize < value.data.size()) {
            *dataSize = static_cast<DWORD>(value.data.size());
            return static_cast<LONG>(ERROR_MORE_DATA);
        }
        std::copy(value.data.begin(), value.data.end(), data);
    }
    if (dataSize != nullptr)
        *dataSize = static_cast<DWORD>(value.data.size());
    return static_cast<LONG>(ERROR_SUCCESS);
}

LONG EmulatedApi::RegCloseKey(HKEY key)
{
    if (key == HKEY_LOCAL_MACHINE)
        return static_cast<LONG>(ERROR_SUCCESS);
    // The typed find comes first, so a handle of another kind, such as a service's, is refused and
    // stays open instead of being erased here.
    return static_cast<LONG>(find<RegistryKey>(key) != nullptr && erase(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
}

} // namespace win32::emulated
