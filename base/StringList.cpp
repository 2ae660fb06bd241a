/*
 * Keeps an ordered list of text lines and converts it to and from one text. SetText rebuilds the
 * list through Clear and Add, Text puts CR LF after each line, and Joined cuts the last of those
 * again.
 */
#include "base/StringList.h"

#include <stdexcept>

int TStringList::Add(std::string_view line)
{
    m_lines.emplace_back(line);
    return Count() - 1;
}

void TStringList::Delete(int index)
{
    if (index < 0 || index >= Count())
        throw std::out_of_range("TStringList::Delete: list index out of bounds");
    m_lines.erase(m_lines.begin() + index);
}

int TStringList::IndexOf(std::string_view line) const
{
    for (int i = 0; i < Count(); ++i)
        if (m_lines[static_cast<std::size_t>(i)].view() == line)
            return i;
    return -1;
}

SecureString TStringList::Text() const
{
    // Two extra characters a line for CR LF make this the exact final size.
    std::size_t total = 0;
    for (const SecureString& line : m_lines)
        total += line.size() + 2;
    SecureString text;
    text.reserve(total);
    for (const SecureString& line : m_lines) {
        text.append(line.view());
        text.append("\r\n");
    }
    return text;
}

SecureString TStringList::Joined() const
{
    SecureString text = Text();
    if (!text.empty())
        text.resize(text.size() - 2);
    return text;
}

void TStringList::SetText(std::string_view text)
{
    // The text must not be a view of a line in this list, since Clear destroys the lines before it
    // is read.
    Clear();
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '\r' && c != '\n') {
            ++i;
            continue;
        }
        Add(text.substr(start, i - start));
        // In "a\r\nb" the break at 1 moves start to 3.
        i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        start = i;
    }
    if (start < text.size())
        Add(text.substr(start));
}

void TStringList::Overwrite(char filler) noexcept
{
    for (SecureString& line : m_lines)
        line.overwrite(filler);
}
