/*
 * Turns registry text into keys and values in memory, and back. parse feeds the text through
 * Parser, which joins continued lines and decodes each value, and stores the results with keyNamed
 * and Key::set; serialize writes the same form, and saveAt puts it in place through a temporary
 * file. Keys and values stand in lists that keep their order, while indexes from lowered names to
 * list positions let lookups ignore case. Code that removes keys must therefore rebuild the index.
 * Faults in reading, parsing and saving are thrown as RegistryError.
 */
#include "platform/machine/RegistryFile.h"

#include "platform/machine/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace machine {

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kOldHeader = "REGEDIT4";

// Only the letters A to Z are folded, whatever the locale. Other bytes, such as those of accented
// letters in UTF-8, stay as they are.
char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // The carriage return goes too, so lines ending in CR LF, as serialize writes them, read like
    // lines ending in LF.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool startsWithIgnoringCase(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && equalsIgnoringCase(s.substr(0, prefix.size()), prefix);
}

// Gives -1 for anything else, so callers must test the result before they shift it into a number.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Walks the text once, from front to back. It keeps only a view of the text, which must outlive
// it. m_line counts physical lines, so an error in continued data names the last line read, not
// the one where the value began.
class Parser
{
public:
    Parser(std::string_view text, const std::string& origin)
        : m_text(text)
        , m_origin(origin)
    {
    }

    // Reads one logical line; "hex:" data may go on over lines that end in a backslash.
    bool nextLine(std::string& line)
    {
        line.clear();
        bool continued = false;
        bool hexData = false;
        // The loop also goes on at the end of the text while a line is continued, so that a
        // backslash on the last line is reported rather than dropped.
        while (m_pos < m_text.size() || continued) {
            if (m_pos >= m_text.size())
                fail("the file ends inside a continued line");
            const std::size_t end = m_text.find('\n', m_pos);
            std::string_view raw = m_text.substr(m_pos, end == std::string_view::npos ? std::string_view::npos : end - m_pos);
            // A last line without a newline is taken whole.
            m_pos = end == std::string_view::npos ? m_text.size() : end + 1;
            ++m_line;
            raw = trim(raw);
            if (continued) {
                line.append(raw);
            } else {
                line.assign(raw);
                // Decided on the first physical line and kept for those that follow it. Elsewhere
                // a backslash at the end is plain text.
                hexData = line.find("hex") != std::string::npos;
            }
            // The line was trimmed before this test, so neither a carriage return nor spaces hide
            // the backslash. The lines "hex:01,\" and "  02" are joined as "hex:01,02".
            continued = hexData && !line.empty() && line.back() == '\\';
            if (continued)
                line.pop_back();
            else
                return true;
        }
        return false;
    }

    [[noreturn]] void fail(const std::string& message) const { throw RegistryError(m_origin, m_line, message); }

    // A quoted string with \\ and \" escapes, starting at s[pos] == '"'; pos ends after it.
    std::string quoted(std::string_view s, std::size_t& pos) const
    {
        if (pos >= s.size() || s[pos] != '"')
            fail("expected a quoted name or string");
        std::string out;
        for (++pos; pos < s.size(); ++pos) {
            const char c = s[pos];
            if (c == '"') {
                ++pos;
                return out;
            }
            if (c == '\\') {
                if (pos + 1 >= s.size() || (s[pos + 1] != '\\' && s[pos + 1] != '"'))
                    fail("unknown escape in a quoted string (only \\\\ and \\\" are allowed)");
                // Moving pos on takes the escaped character here, so an escaped quote is not met
                // as the closing one in the next round.
                out.push_back(s[++pos]);
            } else {
                if (c == '\0')
                    fail("a NUL byte inside a quoted name or string");
                out.push_back(c);
            }
        }
        fail("a quoted string is not closed");
    }

    // Decodes what stands after the '=', which the caller has trimmed. The first characters choose
    // the form: a quote, "dword:" or "hex", the last two in either case. Text that fits none of
    // them ends in fail, so a value is never guessed.
    RegistryValue data(std::string_view s) const
    {
        if (!s.empty() && s.front() == '"') {
            std::size_t pos = 0;
            const std::string text = quoted(s, pos);
            if (!trim(s.substr(pos)).empty())
                fail("text after a quoted string");
            return RegistryValue::string(text);
        }
        if (startsWithIgnoringCase(s, "dword:")) {
            const std::string_view digits = s.substr(6);
            // Eight digits are 32 bits, so the shift below loses nothing. For "1f" v becomes 1 and
            // then 1 * 16 + 15 = 31.
            if (digits.empty() || digits.size() > 8)
                fail("a dword needs 1 to 8 hexadecimal digits");
            std::uint32_t v = 0;
            for (char c : digits) {
                const int d = hexDigit(c);
                if (d < 0)
                    fail("a dword needs 1 to 8 hexadecimal digits");
                v = (v << 4) | static_cast<std::uint32_t>(d);
            }
            return RegistryValue::dword(v);
        }
        if (startsWithIgnoringCase(s, "hex")) {
            RegistryValue value;
            value.type = RegistryValue::kBinary;
            std::size_t pos = 3;
            if (pos < s.size() && s[pos] == '(') {
                const std::size_t close = s.find(')', pos);
                if (close == std::string_view::npos || close == pos + 1)
                    fail("a hex type needs a number in brackets, as hex(7):");
                std::uint32_t type = 0;
                for (std::size_t i = pos + 1; i < close; ++i) {
                    const int d = hexDigit(s[i]);
                    // Tested before the shift: a type above 0x0FFFFFFF has its top four bits in
                    // use, and another digit would push them out.
                    if (d < 0 || type > 0x0FFFFFFF)
                        fail("a hex type needs a hexadecimal number in brackets");
                    type = (type << 4) | static_cast<std::uint32_t>(d);
                }
                value.type = type;
                pos = close + 1;
            }
            // Without brackets pos is still 3, just after "hex", and the type stays kBinary.
            if (pos >= s.size() || s[pos] != ':')
                fail("expected ':' after hex");
            std::string_view bytes = trim(s.substr(pos + 1));
            // Nothing after the colon is allowed and gives a value without data.
            while (!bytes.empty()) {
                const std::size_t comma = bytes.find(',');
                const std::string_view byte = trim(bytes.substr(0, comma));
                if (byte.size() != 2 || hexDigit(byte[0]) < 0 || hexDigit(byte[1]) < 0)
                    fail("hex data must be bytes of two hexadecimal digits separated by commas");
                // Both digits were checked above, so neither is -1 here: "ff" gives 15 * 16 + 15 =
                // 255.
                value.data.push_back(static_cast<std::uint8_t>(hexDigit(byte[0]) * 16 + hexDigit(byte[1])));
                if (comma == std::string_view::npos)
                    break;
                bytes = trim(bytes.substr(comma + 1));
                // Caught here because the loop would otherwise end quietly on the empty rest.
                if (bytes.empty())
                    fail("hex data ends with a comma");
            }
            return value;
        }
        fail("a value must be a quoted string, dword:, hex: or hex(n):");
    }

private:
    std::string_view m_text;
    std::string m_origin;
    std::size_t m_pos = 0;
    int m_line = 0;
};

} // namespace

RegistryError::RegistryError(const std::string& file, int line, const std::string& message)
    : std::runtime_error(file + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + message)
    , m_line(line)
{
}

RegistryValue RegistryValue::dword(std::uint32_t value)
{
    RegistryValue v;
    v.type = RegistryValue::kDword;
    // The lowest byte comes first whatever the host's byte order: 0x102 is stored as 02 01 00 00.
    // serialize puts the number together in the same order.
    for (int i = 0; i < 4; ++i)
        v.data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return v;
}

RegistryValue RegistryValue::string(std::string_view text)
{
    RegistryValue v;
    v.type = RegistryValue::kString;
    v.data.assign(text.begin(), text.end());
    // The closing NUL is part of the data, so an empty string is one byte long. serialize relies
    // on it to tell a plain string from other bytes.
    v.data.push_back(0);
    return v;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept
{
    // The lengths must be compared first, since std::equal reads as many characters from b as a
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

// Blank lines and lines starting with ';' are skipped, even before the header. A key that appears
// twice is carried on, and a value given twice keeps the later data. The first fault throws, so a
// caller never gets a half-read registry.
RegistryFile RegistryFile::parse(std::string_view text, const std::string& origin)
{
    // A UTF-8 byte order mark would otherwise make the header comparison fail.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    Parser parser(text, origin);
    RegistryFile registry;
    std::string line;
    bool sawHeader = false;
    // Points into the registry being filled. It is set again at each key line, so it is not used
    // after keyNamed has added a further key.
    Key* key = nullptr;
    while (parser.nextLine(line)) {
        if (line.empty() || line.front() == ';')
            continue;
        if (!sawHeader) {
            if (line != kHeader && line != kOldHeader)
                parser.fail("the first line must be \"Windows Registry Editor Version 5.00\"");
            sawHeader = true;
            continue;
        }
        if (line.front() == '[') {
            // This also refuses a lone "[", so the line has at least two characters when the
            // brackets are cut off below.
            if (line.back() != ']')
                parser.fail("a key line must end with ']'");
            std::string_view name(line);
            name = name.substr(1, name.size() - 2);
            if (!name.empty() && name.front() == '-')
                parser.fail("removing keys is not supported in this file");
            // The hive name must end there or be followed by a backslash; a longer name that
            // merely begins with it is refused.
            if (!startsWithIgnoringCase(name, kHive) ||
                (name.size() > kHive.size() && name[kHive.size()] != '\\'))
                parser.fail("every key must be under HKEY_LOCAL_MACHINE");
            // Keys are stored without the hive and its backslash, and serialize puts both back.
            // The bound covers a line that names the hive alone, which leaves an empty name and is
            // refused next.
            name.remove_prefix(std::min(name.size(), kHive.size() + 1));
            if (name.empty() || name.back() == '\\' || name.find("\\\\") != std::string_view::npos)
                parser.fail("a key name must not be empty or have empty parts");
            if (name.find('\0') != std::string_view::npos)
                parser.fail("a NUL byte inside a key name");
            key = &registry.keyNamed(name);
            continue;
        }
        if (key == nullptr)
            parser.fail("a value before the first key");
        std::string name;
        std::size_t pos = 0;
        // '@' is the key's default value, stored under the empty name.
        if (line.front() == '@') {
            pos = 1;
        } else {
            // The name is read to its closing quote before '=' is looked for, so a name may itself
            // contain '='.
            name = parser.quoted(line, pos);
        }
        std::string_view rest = trim(std::string_view(line).substr(pos));
        if (rest.empty() || rest.front() != '=')
            parser.fail("expected '=' after the value name");
        key->set(name, parser.data(trim(rest.substr(1))));
    }
    return registry;
}

// Reads from the descriptor's current position, so it expects one freshly opened, and leaves
// closing it to the caller. The type and size are checked on the open file, before any memory is
// set aside for the text.
std::string RegistryFile::readText(int fd, const std::string& origin)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        throw RegistryError(origin, 0, std::string("cannot be read: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw RegistryError(origin, 0, "is not a regular file; refused");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize)
        throw RegistryError(origin, 0, "is larger than " + std::to_string(kMaxFileSize >> 20) + " MiB; refused");
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    // A file that grows while it is read is read up to the bound and no further.
    for (;;) {
        // The size from fstat is only a first guess. A file of 10000 bytes fills the buffer, which
        // then grows to 14096, and the next read returns 0 and ends the loop.
        if (done == text.size()) {
            // One byte more than the limit is let in, so that a file of exactly kMaxFileSize can
            // be told from a larger one.
            if (text.size() >= kMaxFileSize + 1)
                break;
            text.resize(std::min(kMaxFileSize + 1, text.size() + 4096));
        }
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw RegistryError(origin, 0, std::string("cannot be read: ") + std::strerror(errno));
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    if (done > kMaxFileSize)
        throw RegistryError(origin, 0, "is larger than " + std::to_string(kMaxFileSize >> 20) + " MiB; refused");
    // Cuts off the zero bytes that were never filled, or that remain when the file shrank.
    text.resize(done);
    return text;
}

namespace {

// O_NONBLOCK: opening a FIFO must not wait for a writer. The checks come after the open, on
// what was opened.
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Takes over the result of an open call, a failed one included, and closes the descriptor on every
// way out. A file that does not exist is an empty registry, while any other failure throws.
RegistryFile loadFrom(int fd, const std::string& origin)
{
    if (fd < 0) {
        if (errno == ENOENT)
            return {};
        throw RegistryError(origin, 0,
                            errno == ELOOP ? std::string("is a symbolic link; refused")
                                           : std::string("cannot be read: ") + std::strerror(errno));
    }
    UniqueFd owned(fd);
    return RegistryFile::parse(RegistryFile::readText(fd, origin), origin);
}

} // namespace

RegistryFile RegistryFile::load(const std::filesystem::path& path)
{
    return loadFrom(::open(path.c_str(), kOpenFlags), path.string());
}

// Finds the name relative to the open folder dirFd; origin serves only for messages.
RegistryFile RegistryFile::loadAt(int dirFd, const std::string& name, const std::string& origin)
{
    return loadFrom(::openat(dirFd, name.c_str(), kOpenFlags), origin);
}

namespace {
// The reverse of Parser::quoted: it escapes just the two characters that function accepts after a
// backslash.
std::string quote(std::string_view s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}
} // namespace

// Writes keys and values in the order they are held, in a form that parse reads back. Hex data
// goes on one line, however long.
std::string RegistryFile::serialize() const
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(kHeader);
    out += "\r\n\r\n";
    for (const Key& key : m_keys) {
        out += "[";
        out += kHive;
        out += "\\";
        out += key.name;
        out += "]\r\n";
        for (const auto& [name, value] : key.values) {
            out += name.empty() ? std::string("@") : quote(name);
            out += '=';
            // A string is written in quotes only if its one NUL is the last byte and it has no
            // line break. The parser refuses a NUL in quotes and ends a line at a newline, so
            // other strings go out as hex with their type. The test for empty data comes first
            // because end() - 1 needs an element.
            const bool textual = value.type == RegistryValue::kString && !value.data.empty() && value.data.back() == 0 &&
                                 std::find(value.data.begin(), value.data.end() - 1, 0) == value.data.end() - 1 &&
                                 std::none_of(value.data.begin(), value.data.end() - 1,
                                              [](std::uint8_t b) { return b == '\n' || b == '\r'; });
            // A dword whose data is not four bytes long falls through to the hex form, which keeps
            // its bytes as they are.
            if (value.type == RegistryValue::kDword && value.data.size() == 4) {
                std::uint32_t v = 0;
                // Starts at the highest byte: 02 01 00 00 becomes 0x102 and is written as
                // dword:00000102.
                for (int i = 3; i >= 0; --i)
                    v = (v << 8) | value.data[static_cast<std::size_t>(i)];
                char buf[16];
                std::snprintf(buf, sizeof buf, "dword:%08x", v);
                out += buf;
            } else if (textual) {
                out += quote(std::string_view(reinterpret_cast<const char*>(value.data.data()), value.data.size() - 1));
            } else {
                if (value.type == RegistryValue::kBinary) {
                    out += "hex:";
                } else {
                    char buf[24];
                    std::snprintf(buf, sizeof buf, "hex(%x):", value.type);
                    out += buf;
                }
                for (std::size_t i = 0; i < value.data.size(); ++i) {
                    if (i != 0)
                        out += ',';
                    out += kDigits[value.data[i] >> 4];
                    out += kDigits[value.data[i] & 15];
                }
            }
            out += "\r\n";
        }
        out += "\r\n";
    }
    return out;
}

// Replaces the file in one step: the text goes to a new file in the same folder, is synced, and is
// then renamed over the old one. A reader that opens the name finds the old text or the new, not a
// part of it. Every save uses the same temporary name, so two savers in one folder must not
// overlap.
void RegistryFile::saveAt(int dirFd, const std::string& name, const std::string& origin) const
{
    const std::string text = serialize();
    const std::string temp = name + ".new";
    // A leftover of an earlier save, or anything planted under that name, goes first: the new
    // file is made afresh (O_EXCL), so no link can redirect the write.
    ::unlinkat(dirFd, temp.c_str(), 0);
    UniqueFd fd(::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        throw RegistryError(origin, 0, std::string("cannot be written: ") + std::strerror(errno));
    std::size_t done = 0;
    // write may take only part of the text, so the loop goes on from what was accepted.
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Kept aside because unlinkat may change errno before the message is made.
            const int err = errno;
            ::unlinkat(dirFd, temp.c_str(), 0);
            throw RegistryError(origin, 0, std::string("cannot be written: ") + std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    const bool synced = ::fsync(fd.get()) == 0;
    fd.reset();
    // The rename happens only after a successful sync, so text that may not have reached the disk
    // does not replace the old file.
    if (!synced || ::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(dirFd, temp.c_str(), 0);
        throw RegistryError(origin, 0, std::string("cannot be replaced: ") + std::strerror(err));
    }
}

namespace {
std::string lowered(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = lower(c);
    return out;
}
} // namespace

// The pointer leads into the list of values, so adding a value to this key may make it invalid.
RegistryValue* RegistryFile::Key::find(std::string_view valueName)
{
    auto it = index.find(lowered(valueName));
    return it == index.end() ? nullptr : &values[it->second].second;
}

// A name already there, in whatever case, keeps its place and its first spelling, and only its
// data changes.
void RegistryFile::Key::set(std::string_view valueName, RegistryValue value)
{
    // values.size() is the position the new entry will have, so the index must be filled before
    // the value is appended.
    auto [it, added] = index.emplace(lowered(valueName), values.size());
    if (added)
        values.emplace_back(std::string(valueName), std::move(value));
    else
        values[it->second].second = std::move(value);
}

// Finds the key or appends an empty one. The spelling that came first is kept, so asking for
// "SOFTWARE" after "Software" gives the same key.
RegistryFile::Key& RegistryFile::keyNamed(std::string_view key)
{
    auto [it, added] = m_index.emplace(lowered(key), m_keys.size());
    if (added)
        m_keys.push_back({std::string(key), {}, {}});
    return m_keys[it->second];
}

// Needed after keys are erased, since the positions of those behind them have changed.
void RegistryFile::reindex()
{
    m_index.clear();
    for (std::size_t i = 0; i < m_keys.size(); ++i)
        m_index.emplace(lowered(m_keys[i].name), i);
}

RegistryFile::Key* RegistryFile::findKey(std::string_view key)
{
    auto it = m_index.find(lowered(key));
    return it == m_index.end() ? nullptr : &m_keys[it->second];
}

const RegistryFile::Key* RegistryFile::findKey(std::string_view key) const
{
    // The search changes nothing; the cast only lets both forms share it.
    return const_cast<RegistryFile*>(this)->findKey(key);
}

// A key also exists when only keys below it are held, which findKey does not see. With just
// "Software\X" stored, "Software" is found, but "Soft" is not, because the character after it must
// be a backslash. This goes through all keys instead of using the index.
bool RegistryFile::hasKey(std::string_view key) const
{
    for (const Key& k : m_keys) {
        if (equalsIgnoringCase(k.name, key))
            return true;
        if (k.name.size() > key.size() && k.name[key.size()] == '\\' &&
            equalsIgnoringCase(std::string_view(k.name).substr(0, key.size()), key))
            return true;
    }
    return false;
}

// Null when either the key or the value is missing. The pointer leads into this object and should
// not be kept across changes to it.
const RegistryValue* RegistryFile::value(std::string_view key, std::string_view name) const
{
    Key* k = const_cast<RegistryFile*>(this)->findKey(key);
    return k != nullptr ? k->find(name) : nullptr;
}

std::optional<std::uint32_t> RegistryFile::dwordValue(std::string_view key, std::string_view name) const
{
    const RegistryValue* v = value(key, name);
    // A wrong type or length is answered like a missing value, and the length test keeps the copy
    // below within the data.
    if (v == nullptr || v->type != RegistryValue::kDword || v->data.size() != 4)
        return std::nullopt;
    std::uint32_t n = 0;
    std::memcpy(&n, v->data.data(), 4);
    return n;
}

// Gives a copy in stored order, so the caller may change the registry while going through it.
std::vector<std::pair<std::string, RegistryValue>> RegistryFile::values(std::string_view key) const
{
    const Key* k = findKey(key);
    return k != nullptr ? k->values : std::vector<std::pair<std::string, RegistryValue>>{};
}

void RegistryFile::setValue(std::string_view key, std::string_view name, RegistryValue value)
{
    keyNamed(key).set(name, std::move(value));
}

// Removes the key with everything below it, by the same test as hasKey: "A" takes "A\B" along but
// leaves "AB". A key that is not there is no error.
void RegistryFile::removeKey(std::string_view key)
{
    std::erase_if(m_keys, [&](const Key& k) {
        return equalsIgnoringCase(k.name, key) ||
               (k.name.size() > key.size() && k.name[key.size()] == '\\' &&
                equalsIgnoringCase(std::string_view(k.name).substr(0, key.size()), key));
    });
    reindex();
}

} // namespace machine
