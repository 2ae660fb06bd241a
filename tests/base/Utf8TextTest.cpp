// Text from outside read one character at a time: what is well-formed UTF-8, and what is not.
#include "base/Utf8Text.h"

#include <gtest/gtest.h>

#include <string>

TEST(Utf8Text, EachCharacterOrTheByteThatStartsNone)
{
    // An invalid sequence yields its first byte as the code and a length of 1, so a reader steps
    // one byte on and tries again: E2 80 gives 0xE2, then 0x80 alone.
    const struct
    {
        const char* what;
        // "\xC3" "a" is written in two pieces because a hex escape would take the a as a further
        // digit.
        std::string text;
        char32_t code;
        std::size_t length;
        // Overlong forms are invalid although they would decode: C0 AF would give 0x2F, a slash.
        bool valid;
    } cases[] = {
        {"a letter", "a", U'a', 1, true},
        {"two bytes", "\xC3\xA4", U'\u00E4', 2, true},
        {"a C1 control", "\xC2\x9B", 0x9B, 2, true},
        {"three bytes", "\xE2\x80\xAE", 0x202E, 3, true},
        {"four bytes", "\xF0\x9F\x93\xB7", 0x1F4F7, 4, true},
        {"a byte of no character", "\xFF", 0xFF, 1, false},
        {"a continuation alone", "\x80", 0x80, 1, false},
        {"cut short", "\xE2\x80", 0xE2, 1, false},
        {"a continuation missing", "\xC3" "a", 0xC3, 1, false},
        {"overlong", "\xC0\xAF", 0xC0, 1, false},
        {"overlong in three", "\xE0\x80\xAF", 0xE0, 1, false},
        {"a surrogate", "\xED\xA0\x80", 0xED, 1, false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 0xF4, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const utf8::Character got = utf8::characterAt(c.text, 0);
        EXPECT_EQ(static_cast<unsigned>(got.code), static_cast<unsigned>(c.code));
        EXPECT_EQ(got.length, c.length);
        EXPECT_EQ(got.valid, c.valid);
    }
}

TEST(Utf8Text, ControlsAndDirectionMarks)
{
    for (const char32_t c : {U'\0', U'\x1b', U'\x7f', char32_t{0x85}, char32_t{0x9F}})
        EXPECT_TRUE(utf8::isControl(c)) << static_cast<unsigned>(c);
    // 0xA0 lies just past the last control, 0x9F; 0x202E is a direction mark, not a control.
    for (const char32_t c : {U' ', U'a', char32_t{0xA0}, char32_t{0x202E}})
        EXPECT_FALSE(utf8::isControl(c)) << static_cast<unsigned>(c);
    for (const unsigned c : {0x061Cu, 0x200Eu, 0x200Fu, 0x202Au, 0x202Eu, 0x2066u, 0x2069u})
        EXPECT_TRUE(utf8::isDirectionMark(c)) << c;
    // Mostly neighbours of the marks: 0x202F follows 0x202E, while 0x2065 and 0x206A enclose
    // 0x2066 to 0x2069.
    for (const unsigned c : {0x200Du, 0x2029u, 0x202Fu, 0x2065u, 0x206Au, 0x61u})
        EXPECT_FALSE(utf8::isDirectionMark(c)) << c;
}
