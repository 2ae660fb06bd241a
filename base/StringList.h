#pragma once

#include "base/SecureMemory.h"

#include <string_view>
#include <vector>

// A list of text lines. Lines may be passwords, so every line lives in wiping storage.
class TStringList
{
public:
    TStringList() = default;
    TStringList(const TStringList&) = default;
    TStringList& operator=(const TStringList&) = default;
    TStringList(TStringList&&) noexcept = default;
    TStringList& operator=(TStringList&&) noexcept = default;

    int Count() const noexcept { return static_cast<int>(m_lines.size()); }
    const SecureString& Strings(int index) const { return m_lines.at(static_cast<std::size_t>(index)); }
    SecureString& Strings(int index) { return m_lines.at(static_cast<std::size_t>(index)); }
    const SecureString& operator[](int index) const { return Strings(index); }
    SecureString& operator[](int index) { return Strings(index); }

    int Add(std::string_view line);
    void Delete(int index);
    void Clear() noexcept { m_lines.clear(); }
    int IndexOf(std::string_view line) const;

    // Every line followed by CR LF, the last one too; an empty list gives the empty text.
    SecureString Text() const;
    // The lines with CR LF between them and none after the last: a password typed over
    // several lines, as one text.
    SecureString Joined() const;
    // Splits at CR LF, LF or lone CR. A line break at the very end ends the last line and
    // does not start another, so "a\r\n" is one line and "a\r\n\r\n" two.
    void SetText(std::string_view text);

    // Replaces every character of every line with the filler, lengths kept.
    void Overwrite(char filler) noexcept;

    auto begin() const noexcept { return m_lines.begin(); }
    auto end() const noexcept { return m_lines.end(); }

private:
    std::vector<SecureString> m_lines;
};
