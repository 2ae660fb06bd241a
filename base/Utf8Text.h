#pragma once

#include <cstddef>
#include <string_view>

// Reading text that comes from outside (a volume's label, a file name) one character at a
// time, and telling the characters that change how the text around them shows: controls, and
// the marks that turn its direction (which make "ab<U+202E>gpj.exe" show as a name ending
// ".jpg").
namespace utf8 {

struct Character
{
    char32_t code = 0;
    std::size_t length = 1; // bytes it takes; 1 for a byte that starts no character
    bool valid = false;     // well-formed UTF-8: not cut short, overlong, a surrogate or past U+10FFFF
};

// The character that starts at text[at] (at < text.size()).
Character characterAt(std::string_view text, std::size_t at) noexcept;

// C0 and C1 controls and DEL.
constexpr bool isControl(char32_t c) noexcept
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The marks and overrides that change the direction of the text around them.
constexpr bool isDirectionMark(char32_t c) noexcept
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace utf8
