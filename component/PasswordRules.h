#pragma once

#include "base/SecureMemory.h"

#include <cstdint>
#include <string>
#include <string_view>

// What every way of asking for passwords checks, and says, alike: the password dialog and
// the command-line tool. Texts hold CR LF line breaks.
namespace passwordrules {

constexpr int kMultipleKeyCount = 64;
// New volumes: what Linux's own tools need of a password.
constexpr std::int32_t kLinuxPasswordLength = 20;

std::string TooFewPasswords(int entered);
std::string NoEncryption(const std::string& cipherTitle);
std::string ShortPasswords(std::int32_t minimum); // multiple-key mode
std::string ShortPassword(std::int32_t minimum);
extern const char* const kPasswordsDiffer;

// Characters, not bytes: a password is typed as characters.
std::int32_t Characters(std::string_view utf8);

// Reads a key file (passwords, one per line) straight into wiping storage. A file that
// cannot be read, is no regular file or holds more than 1 MiB gives false and a message for
// the user; `text` is then left as it was.
bool ReadKeyFile(const std::string& path, SecureString& text, std::string& error);

} // namespace passwordrules
