// The control table reader: rows, skipped lines, invalid lines and the line
// numbers in their messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_table.h"
#include "scratch_dir.h"

namespace {

struct TableCase
{
    const char* name;
    std::string text;
    int status;
    std::vector<int> pairs;
    std::vector<float> timesteps;
    std::string message; // standard error, exactly
};

std::ostream& operator<<(std::ostream& os, const TableCase& c)
{
    return os << c.name;
}

class ControlTable : public testing::TestWithParam<TableCase>
{
};

TEST_P(ControlTable, ReadsRowsOrRefusesWithTheLine)
{
    const TableCase& c = GetParam();
    ScratchDir dir;
    dir.write("rows.txt", std::vector<unsigned char>(c.text.begin(), c.text.end()));

    std::vector<int> pairs;
    std::vector<float> timesteps;
    testing::internal::CaptureStderr();
    const int status = read_control_table(dir.wide("rows.txt"), pairs, timesteps);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, c.status);
    EXPECT_EQ(err, c.message);
    if (c.status == 0)
    {
        EXPECT_EQ(pairs, c.pairs);
        EXPECT_EQ(timesteps, c.timesteps);
    }
}

// fgets reads at most 255 bytes at a time: each piece is a line of its own
const std::string long_comment = "#" + std::string(300, 'x') + "\n";
const std::string long_blank_row = std::string(300, ' ') + "1 0.5\n";

INSTANTIATE_TEST_SUITE_P(Lattix, ControlTable, testing::Values(
    TableCase{"CommentAndBlankSkipped", "0 0.5\n# comment\n\n1 0.25\n", 0, {0, 1}, {0.5f, 0.25f}, ""},
    TableCase{"ErrorOnFourthLineCountsSkippedOnes", "0 0.5\n# comment\n\n1 x\n", -1, {}, {}, "invalid control table line 4\n"},
    TableCase{"SpacesAndTabs", "  \t3\t1\n", 0, {3}, {1.f}, ""},
    TableCase{"PairMinusOne", "-1 0.5\n", 0, {-1}, {0.5f}, ""},
    TableCase{"PairBelowMinusOne", "-2 0.5\n", -1, {}, {}, "invalid control table line 1\n"},
    TableCase{"IndexStopsAtTheDot", "3.5\n", 0, {3}, {0.5f}, ""},
    TableCase{"IndexAlone", "3\n", -1, {}, {}, "invalid control table line 1\n"},
    TableCase{"IndexAloneAtEndOfFile", "0 0\n3", -1, {}, {}, "invalid control table line 2\n"},
    TableCase{"TimeStepNotANumberText", "3 x\n", -1, {}, {}, "invalid control table line 1\n"},
    TableCase{"TimeStepAboveOne", "3 1.5\n", -1, {}, {}, "invalid control table line 1\n"},
    TableCase{"TimeStepBelowZero", "3 -0.1\n", -1, {}, {}, "invalid control table line 1\n"},
    TableCase{"TimeStepNaN", "3 nan\n", -1, {}, {}, "invalid control table line 1\n"},
    TableCase{"TimeStepInfinity", "3 inf\n", -1, {}, {}, "invalid control table line 1\n"},
    TableCase{"TimeStepEnds", "0 0\n0 1\n", 0, {0, 0}, {0.f, 1.f}, ""},
    TableCase{"TrailingWordsIgnored", "3 0.5 trailing words\n", 0, {3}, {0.5f}, ""},
    TableCase{"CommaIsNoSeparator", "0,0.5\n", -1, {}, {}, "invalid control table line 1\n"},
    TableCase{"ByteOrderMark", "\xEF\xBB\xBF" "0 0.5\n", -1, {}, {}, "invalid control table line 1\n"},
    TableCase{"CarriageReturns", "0 0.5\r\n\r\n1 0.25\r\n", 0, {0, 1}, {0.5f, 0.25f}, ""},
    TableCase{"PairBeyond32Bits", "4294967296 0.5\n", -1, {}, {}, "invalid control table line 1\n"},
    TableCase{"PairAtTheTopOf32Bits", "2147483647 0.5\n", 0, {2147483647}, {0.5f}, ""},
    TableCase{"PairFarBeyond", "99999999999999999999999 0.5\n", -1, {}, {}, "invalid control table line 1\n"},
    TableCase{"SignedPair", "+2 0.5\n", 0, {2}, {0.5f}, ""},
    TableCase{"NoSpaceNeeded", "2+0.5\n", 0, {2}, {0.5f}, ""},
    TableCase{"LongCommentGoesOnAsARow", long_comment, -1, {}, {}, "invalid control table line 2\n"},
    TableCase{"LongLineCountsAsTwo", long_blank_row + "1 2\n", -1, {}, {}, "invalid control table line 3\n"},
    TableCase{"LongLineRow", long_blank_row, 0, {1}, {0.5f}, ""},
    TableCase{"OnlyComments", "# a\n\n   \n", -1, {}, {}, "control table is empty\n"},
    TableCase{"EmptyFile", "", -1, {}, {}, "control table is empty\n"}),
    [](const testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

TEST(LattixControlTable, MissingFileIsRefused)
{
    ScratchDir dir;
    std::vector<int> pairs;
    std::vector<float> timesteps;
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_control_table(dir.wide("none.txt"), pairs, timesteps), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "open control table failed\n");
}

} // namespace
