#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The emulated machine's HKEY_LOCAL_MACHINE, kept as a text file in the registry editor's
// export format. Key and value names compare without regard to ASCII letter case, as the
// platform's registry does. A file that does not parse is rejected whole, never half-read.
namespace machine {

class RegistryError : public std::runtime_error
{
public:
    RegistryError(const std::string& file, int line, const std::string& message);
    int line() const noexcept { return m_line; }

private:
    int m_line;
};

struct RegistryValue
{
    // Its type, numbered as the platform's registry numbers them (REG_SZ is 1): the file and
    // the platform's calls carry the same numbers.
    using Type = std::uint32_t;
    static constexpr Type kNone = 0;
    static constexpr Type kString = 1;
    static constexpr Type kBinary = 3;
    static constexpr Type kDword = 4;

    Type type = kNone;
    std::vector<std::uint8_t> data;

    static RegistryValue dword(std::uint32_t value);
    static RegistryValue string(std::string_view text); // stored with its terminating NUL
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept;

class RegistryFile
{
public:
    static constexpr std::string_view kHive = "HKEY_LOCAL_MACHINE";

    // A registry file larger than this is refused rather than read.
    static constexpr std::size_t kMaxFileSize = std::size_t{8} << 20;

    // `origin` names the text in error messages.
    static RegistryFile parse(std::string_view text, const std::string& origin = "registry");
    // A missing file is an empty registry; an unreadable or malformed one throws, and so does
    // anything that is not a regular file (a FIFO, a device, a link) or is over kMaxFileSize.
    static RegistryFile load(const std::filesystem::path& path);
    // The same for `name` inside the folder `dirFd`, never through a link.
    static RegistryFile loadAt(int dirFd, const std::string& name, const std::string& origin);
    // Reads the registry text from an open descriptor, with the checks of load().
    static std::string readText(int fd, const std::string& origin);

    std::string serialize() const;
    // Replaces `name` inside the folder `dirFd` in one step (a new file, made afresh and never
    // through a link, renamed over the old), readable by its owner only.
    void saveAt(int dirFd, const std::string& name, const std::string& origin) const;

    // Keys are named below the hive, "SYSTEM\\..."; a key exists when it or a key below it is
    // in the file, as the platform's keys exist when they have subkeys.
    bool hasKey(std::string_view key) const;
    const RegistryValue* value(std::string_view key, std::string_view name) const;
    // A REG_DWORD value's number; nothing when it is missing or of another type.
    std::optional<std::uint32_t> dwordValue(std::string_view key, std::string_view name) const;
    std::vector<std::pair<std::string, RegistryValue>> values(std::string_view key) const;

    void setValue(std::string_view key, std::string_view name, RegistryValue value);
    // Removes the key and every key below it.
    void removeKey(std::string_view key);

private:
    struct Key
    {
        std::string name;
        std::vector<std::pair<std::string, RegistryValue>> values;
        std::unordered_map<std::string, std::size_t> index; // lower-case value name to position

        RegistryValue* find(std::string_view valueName);
        void set(std::string_view valueName, RegistryValue value);
    };
    Key* findKey(std::string_view key);
    const Key* findKey(std::string_view key) const;
    Key& keyNamed(std::string_view key);
    void reindex();

    std::vector<Key> m_keys;
    // Lower-case name to position, so that parsing and looking up stay linear in the file.
    std::unordered_map<std::string, std::size_t> m_index;
};

} // namespace machine
