/*
 * Checks how TStringList breaks text into lines, joins them again and edits them. SetText takes CR
 * LF, LF or a lone CR as one break, while Text and Joined write CR LF. A break at the very end
 * closes the last line and does not start another, which is what lets text survive the round trip
 * through Text and SetText.
 */
#include "base/StringList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies the lines into plain strings, so that a whole list can be compared at once and a failure
// prints its contents.
std::vector<std::string> linesOf(const TStringList& list)
{
    std::vector<std::string> lines;
    for (const SecureString& line : list)
        lines.emplace_back(line.view());
    return lines;
}

struct SplitCase
{
    const char* name;
    std::string text;
    std::vector<std::string> lines;
};

// GoogleTest finds this by the argument's type and prints the case name in reports in place of the
// raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << c.name;
}

class StringListSplit : public testing::TestWithParam<SplitCase>
{
};

TEST_P(StringListSplit, SetTextSplitsIntoTheExpectedLines)
{
    TStringList list;
    list.SetText(GetParam().text);
    EXPECT_EQ(linesOf(list), GetParam().lines);
    EXPECT_EQ(list.Count(), static_cast<int>(GetParam().lines.size()));
}

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    LineRules, StringListSplit,
    testing::Values(SplitCase{"Empty", "", {}}, SplitCase{"OneLineNoBreak", "abc", {"abc"}},
                    SplitCase{"CrLf", "a\r\nb\r\nc", {"a", "b", "c"}}, SplitCase{"Lf", "a\nb\nc", {"a", "b", "c"}},
                    SplitCase{"LoneCr", "a\rb\rc", {"a", "b", "c"}},
                    SplitCase{"MixedBreaks", "a\r\nb\nc\rd", {"a", "b", "c", "d"}},
                    SplitCase{"FinalBreakNotCounted", "a\r\nb\r\n", {"a", "b"}},
                    SplitCase{"FinalLfNotCounted", "a\nb\n", {"a", "b"}},
                    SplitCase{"OnlyABreak", "\r\n", {""}},
                    SplitCase{"EmptyLinesInTheMiddleCount", "a\r\n\r\n\nb", {"a", "", "", "b"}},
                    SplitCase{"TwoFinalBreaksGiveAnEmptyLastLine", "a\r\n\r\n", {"a", ""}},
                    SplitCase{"LfCrIsTwoBreaks", "a\n\rb", {"a", "", "b"}},
                    SplitCase{"CrAtTheEnd", "a\r", {"a"}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST(StringList, TextEndsEveryLineWithCrLf)
{
    TStringList list;
    EXPECT_EQ(list.Text().view(), "");
    list.Add("first");
    list.Add("");
    list.Add("third");
    EXPECT_EQ(list.Text().view(), "first\r\n\r\nthird\r\n");
}

TEST(StringList, JoinedPutsCrLfBetweenLinesOnly)
{
    TStringList list;
    EXPECT_EQ(list.Joined().view(), "");
    // The text splits into "first", "second" and an empty line. The empty last line is why the
    // joined text ends in a break, although nothing is added after the last line.
    list.SetText("first\nsecond\n\n");
    EXPECT_EQ(list.Joined().view(), "first\r\nsecond\r\n");
    list.SetText("one");
    EXPECT_EQ(list.Joined().view(), "one");
}

TEST(StringList, TextAndSetTextRoundTrip)
{
    TStringList list;
    // Splits into x, y, an empty line and z, because the CR after the CR LF is a break of its own.
    // The breaks come back as CR LF, so the lines are compared and not the text.
    list.SetText("x\ny\r\n\rz");
    TStringList again;
    again.SetText(list.Text().view());
    EXPECT_EQ(linesOf(again), linesOf(list));
}

TEST(StringList, OverwriteKeepsLengths)
{
    TStringList list;
    list.SetText("secret\r\n\r\npw");
    list.Overwrite('X');
    // Each line is masked at its own length, so the empty one stays empty and the line count does
    // not change.
    EXPECT_EQ(linesOf(list), (std::vector<std::string>{"XXXXXX", "", "XX"}));
}

TEST(StringList, DeleteAndIndexOf)
{
    TStringList list;
    list.SetText("a\nb\nc");
    list.Delete(1);
    EXPECT_EQ(linesOf(list), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(list.IndexOf("c"), 1);
    EXPECT_EQ(list.IndexOf("b"), -1);
    // Two lines are left, so index 2 is just past the end and must throw.
    EXPECT_THROW(list.Delete(2), std::out_of_range);
}

} // namespace
