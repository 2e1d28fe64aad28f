// String helpers: splitting disk lists (empty pieces, trailing separators, duplicates) and the strict
// float parse.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "utils/str_util.h"

namespace {

using vor::trove::StrUtil;

// One row: input text, separator, and the exact pieces expected in order.
struct SplitCase {
    std::string text;
    std::string separator;
    std::vector<std::string> pieces;
};

TEST(StrUtilTest, SplitIntoListKeepsEmptyPiecesExceptAfterTheLastSeparator)
{
    // A separator at the very end adds no empty piece, but leading and inner ones do: "," gives
    // {""} and ",," gives {"", ""}. Separators of more than one character must match whole, so
    // "a:b" stays one piece at "::".
    const std::vector<SplitCase> cases = {
        {"", ",", {}},
        {"a", ",", {"a"}},
        {"a,b", ",", {"a", "b"}},
        {"a,b,", ",", {"a", "b"}},
        {"a,,b", ",", {"a", "", "b"}},
        {",a", ",", {"", "a"}},
        {",", ",", {""}},
        {",,", ",", {"", ""}},
        {" a , b", ",", {" a ", " b"}},  // pieces are not trimmed
        {"/d/x::/d/y", "::", {"/d/x", "/d/y"}},
        {"a:b", "::", {"a:b"}},
        {"a::", "::", {"a"}},
        {"b,a,b", ",", {"b", "a", "b"}},  // order kept, duplicates too
        {"/d/one,/d/two", ",", {"/d/one", "/d/two"}},
    };
    for (const SplitCase &c : cases) {
        std::vector<std::string> out;
        // The list form keeps order and duplicates and leaves blanks in the pieces.
        StrUtil::Split(c.text, c.separator, out);
        EXPECT_EQ(out, c.pieces) << "\"" << c.text << "\" at \"" << c.separator << "\"";
    }
}

TEST(StrUtilTest, SplitIntoListAppendsToWhatIsThere)
{
    std::vector<std::string> out = {"first"};
    // Split appends after the existing "first" and does not clear the list.
    StrUtil::Split("a,b", ",", out);
    EXPECT_EQ(out, (std::vector<std::string>{"first", "a", "b"}));
}

TEST(StrUtilTest, SplitIntoSetCollapsesDuplicatesAndSorts)
{
    std::set<std::string> out;
    // The set form drops repeats, keeps the empty piece from ",,", and sorts, so "" comes before
    // "/d/a".
    StrUtil::Split("/d/b,/d/a,/d/b,,/d/a", ",", out);
    EXPECT_EQ(out, (std::set<std::string>{"", "/d/a", "/d/b"}));
}

TEST(StrUtilTest, StrToFloat)
{
    struct Case {
        std::string text;
        bool ok;
        float value;
    };
    // Rejected are texts with characters left after the number (a trailing blank too), texts with
    // no number, and every zero other than the exact text "0.0", including values within 1e-6 of
    // zero such as 1e-7.
    const std::vector<Case> cases = {
        {"1.5", true, 1.5f},
        {"-2.25", true, -2.25f},
        {"1e3", true, 1000.0f},
        {"3", true, 3.0f},
        {"0.5", true, 0.5f},
        {" 3", true, 3.0f},        // leading blanks are part of the standard conversion
        {"0.0", true, 0.0f},       // the one accepted spelling of zero
        {"0", false, 0.0f},
        {"0.00", false, 0.0f},
        {"-0.0", false, 0.0f},
        {"1e-7", false, 1e-7f},    // within 1e-6 of zero
        {"", false, 0.0f},
        {"abc", false, 0.0f},
        {"1.5x", false, 1.5f},     // characters left after the number
        {"2 ", false, 2.0f},
    };
    for (const Case &c : cases) {
        // Preset to -99 so the table's expected values show that a rejected text still stores its
        // parsed number (0 when nothing parses).
        float value = -99.0f;
        EXPECT_EQ(StrUtil::StrToFloat(c.text, value), c.ok) << "\"" << c.text << "\"";
        EXPECT_FLOAT_EQ(value, c.value) << "\"" << c.text << "\": the parsed value is stored either way";
    }
}

}  // namespace
