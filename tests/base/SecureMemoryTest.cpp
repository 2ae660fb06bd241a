/*
 * Checks that secret text does not linger in memory, and that SecureString otherwise edits, copies
 * and compares like an ordinary string. The wiping tests look at the raw buffer through a pointer,
 * which works because erasing and clearing keep the buffer allocated.
 */
#include "base/SecureMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

TEST(SecureMemory, WipeZeroesEveryByte)
{
    char buffer[32];
    std::fill(std::begin(buffer), std::end(buffer), 'p');
    secureWipe(buffer, sizeof buffer);
    EXPECT_TRUE(std::all_of(std::begin(buffer), std::end(buffer), [](char c) { return c == 0; }));
}

TEST(SecureString, BasicEditing)
{
    SecureString s("hello");
    s.append(" world");
    s.insert(0, ">");
    s.push_back('!');
    EXPECT_EQ(s.view(), ">hello world!");
    // Removes six characters from index 1, "hello " with its space, and keeps the leading '>'.
    s.erase(1, 6);
    EXPECT_EQ(s.view(), ">world!");
    s.resize(3);
    EXPECT_EQ(s.view(), ">wo");
    s.resize(5, 'x');
    EXPECT_EQ(s.view(), ">woxx");
    s.overwrite('X');
    EXPECT_EQ(s.view(), "XXXXX");
    s.clear();
    EXPECT_TRUE(s.empty());
}

TEST(SecureString, ErasedTailLeavesNoCopyBehindTheEnd)
{
    SecureString s("keepSECRET");
    s.erase(4);
    // Four characters stay, so the six of "SECRET" lay from here on; they must now be zero
    // although they are outside the string.
    const char* behind = s.data() + s.size();
    EXPECT_TRUE(std::all_of(behind, behind + 6, [](char c) { return c == 0; }));
}

TEST(SecureString, ClearWipesTheBufferItKeeps)
{
    SecureString s("password123");
    // Taken before clear(), while the 11 characters are still in place.
    const char* buffer = s.data();
    s.clear();
    EXPECT_TRUE(std::all_of(buffer, buffer + 11, [](char c) { return c == 0; }));
}

TEST(SecureString, CopiesAndMovesAreIndependent)
{
    SecureString a("abc");
    SecureString b(a);
    b.append("d");
    EXPECT_EQ(a.view(), "abc");
    SecureString c(std::move(b));
    EXPECT_EQ(c.view(), "abcd");
    a = c;
    EXPECT_EQ(a.view(), "abcd");
    a = SecureString("z");
    EXPECT_EQ(a.view(), "z");
    EXPECT_TRUE(a == std::string_view("z"));
}

} // namespace
