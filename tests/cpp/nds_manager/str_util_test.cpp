// String helpers: splitting of the disk list and strict float parsing.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "utils/str_util.h"

namespace {

using vor::trove::StrUtil;

// One table row shared by both split tests: the input text, the separator, and the pieces Split
// must produce.
struct SplitCase {
    std::string text;
    std::string separator;
    std::vector<std::string> pieces;  // vector form, in order
};

// Empty pieces before a separator are kept; an empty tail is dropped.
const std::vector<SplitCase> SPLIT_CASES = {
    {"", ",", {}},
    {"a", ",", {"a"}},
    {"a,b", ",", {"a", "b"}},
    {"a,b,", ",", {"a", "b"}},
    {",a", ",", {"", "a"}},
    {"a,,b", ",", {"a", "", "b"}},
    {",", ",", {""}},
    {",,", ",", {"", ""}},
    {"b,a,b", ",", {"b", "a", "b"}},
    {" a , b ", ",", {" a ", " b "}},
    {"x::y::", "::", {"x", "y"}},
    {"x:y", "::", {"x:y"}},
    {"/d/one,/d/two", ",", {"/d/one", "/d/two"}},
};

TEST(StrUtilTest, SplitIntoVectorKeepsOrderAndInnerEmptyPieces)
{
    for (const auto &c : SPLIT_CASES) {
        // out starts with an entry, and the expected vector begins with the same entry, so Split
        // must append after existing contents rather than clear the vector.
        std::vector<std::string> out = {"kept"};
        StrUtil::Split(c.text, c.separator, out);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(out, expected) << "text \"" << c.text << "\" separator \"" << c.separator << "\"";
    }
}

TEST(StrUtilTest, SplitIntoSetCollapsesDuplicatesAndSorts)
{
    for (const auto &c : SPLIT_CASES) {
        std::set<std::string> out;
        StrUtil::Split(c.text, c.separator, out);
        // The expected set is the table's pieces with duplicates merged, e.g. "b,a,b" gives {"a",
        // "b"} and ",," gives {""}.
        const std::set<std::string> expected(c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(out, expected) << "text \"" << c.text << "\" separator \"" << c.separator << "\"";
    }
    // A set iterates in sorted order, so copying it into a vector checks that "/d/b,/d/a,/d/b"
    // yields "/d/a" before "/d/b" and keeps only one "/d/b".
    std::set<std::string> out;
    StrUtil::Split("/d/b,/d/a,/d/b", ",", out);
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.end()), (std::vector<std::string>{"/d/a", "/d/b"}));
}

struct FloatCase {
    std::string text;
    bool accepted;
    float value;  // checked when accepted
};

TEST(StrUtilTest, StrToFloatAcceptsOnlyWholeNumbersAndTheExactZeroText)
{
    const std::vector<FloatCase> cases = {
        {"1.5", true, 1.5f},
        {"-2.25", true, -2.25f},
        {"3", true, 3.0f},
        {"1e3", true, 1000.0f},
        {"0.5", true, 0.5f},
        {"0.0", true, 0.0f},
        {"0", false, 0.0f},        // zero only as "0.0"
        {"0.00", false, 0.0f},
        {"-0.0", false, 0.0f},
        {"0.0000001", false, 0.0f},  // within 1e-6 of zero
        {"1.5x", false, 0.0f},
        {"abc", false, 0.0f},
        {"", false, 0.0f},
        {"2.5 ", false, 0.0f},
    };
    for (const auto &c : cases) {
        // No case expects -99, so a parse that reports success without writing the value fails the
        // value check.
        float value = -99.0f;
        EXPECT_EQ(StrUtil::StrToFloat(c.text, value), c.accepted) << "\"" << c.text << "\"";
        // The value is checked only for accepted texts; after a rejection it is left unchecked.
        if (c.accepted) {
            EXPECT_FLOAT_EQ(value, c.value) << "\"" << c.text << "\"";
        }
    }
}

}  // namespace
