/*
 * Holds the texts shown when passwords break a rule, together with the counting and file reading
 * behind them. The message functions only build strings and leave the decision to the caller.
 * ReadKeyFile checks the path, reads the content into wiping storage and hands it over only when
 * everything succeeded, so a failure yields a message and leaves the caller's text alone.
 */
#include "component/PasswordRules.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace passwordrules {

namespace {

// 1,048,576 bytes; a file of exactly this size is still accepted.
constexpr std::size_t kMaxKeyFile = std::size_t{1} << 20;

std::string unreadable(const std::string& path, int error)
{
    return "Unable to read the key file \"" + path + "\":\r\n" + std::strerror(error);
}

std::string tooLarge(const std::string& path)
{
    return "The key file \"" + path + "\" is larger than 1 MiB; a key file holds passwords, one per line.";
}

} // namespace

std::string TooFewPasswords(int entered)
{
    return "You must enter a total of " + std::to_string(kMultipleKeyCount) +
           " passwords, one per line.\r\n\r\nYou have entered " + std::to_string(entered) +
           " passwords.\r\n\r\nPlease correct, and try again.";
}

std::string NoEncryption(const std::string& cipherTitle)
{
    return "You have selected \"" + cipherTitle +
           "\" as the encryption algorithm.\r\n\r\nThis means that although Murkwell will operate as normal,\r\nno "
           "actual encryption of your data will take place.\r\n\r\nDo you wish to continue?";
}

std::string ShortPasswords(std::int32_t minimum)
{
    const std::string n = std::to_string(minimum);
    return "One or more of the password you entered is less than " + n +
           " characters long.\r\n\r\nIn order to be able to use this volume with Linux, all of\r\nyour passwords must "
           "be longer than " +
           n + " characters long.\r\n\r\nDo you wish to proceed?";
}

std::string ShortPassword(std::int32_t minimum)
{
    const std::string n = std::to_string(minimum);
    return "The password you entered is less than " + n +
           " characters long.\r\n\r\nIn order to be able to use this volume with Linux,\r\nyour password must be "
           "longer than " +
           n + " characters long.\r\n\r\nDo you wish to proceed?";
}

const char* const kPasswordsDiffer = "The passwords you entered do not match.\r\n\r\nPlease try again.";

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 only continuation bytes
// have. "é" is the two bytes C3 A9 and counts as 1. The input is not validated, and a combining
// mark counts as a character of its own.
std::int32_t Characters(std::string_view utf8)
{
    std::int32_t n = 0;
    for (char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    return n;
}

bool ReadKeyFile(const std::string& path, SecureString& text, std::string& error)
{
    std::error_code failure;
    const auto status = std::filesystem::status(path, failure);
    if (failure || !std::filesystem::exists(status)) {
        // ENOENT fills in when the status says the file is absent without reporting an error.
        error = unreadable(path, failure ? failure.value() : ENOENT);
        return false;
    }
    // Tested before opening, since opening a named pipe could block until a writer appears.
    if (!std::filesystem::is_regular_file(status)) {
        error = "\"" + path + "\" is not a file.";
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = unreadable(path, errno);
        return false;
    }
    // Unbuffered, so that the passwords go from the system straight into wiping storage and
    // no stream buffer holds a copy.
    std::setvbuf(file, nullptr, _IONBF, 0);
    // One byte more than the limit is requested, so a read of 1,048,577 bytes reveals an oversized
    // file without asking for its size.
    SecureString content(kMaxKeyFile + 1, '\0');
    const std::size_t got = std::fread(content.data(), 1, content.size(), file);
    const bool failed = std::ferror(file) != 0;
    // Saved before fclose, which may overwrite errno.
    const int why = errno;
    std::fclose(file);
    if (failed) {
        error = unreadable(path, why);
        return false;
    }
    if (got > kMaxKeyFile) {
        error = tooLarge(path);
        return false;
    }
    // Cuts off the unused NUL filling. An empty file succeeds and gives an empty text.
    content.resize(got);
    text = std::move(content);
    return true;
}

} // namespace passwordrules
