// The control table reader: rows, skipped lines, invalid lines and the line
// numbers in their messages, lines of any length, read errors.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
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

// Lines far beyond any fixed buffer are still one line each: their rows, the
// text they ignore and the line numbers after them.
const std::string long_comment = "#" + std::string(301, 'x') + "\n";
const std::string long_blank_row = std::string(300, ' ') + "1 0.5\n";
// every piece of the comment would read as a row of its own
const std::string long_row_comment = [] {
    std::string row = "0 0.5 #";
    while (row.size() < 300)
        row += " 1 0.25";
    return row + "\n";
}();
// several hundred KB: spaces before the row, a number too large after it
const std::string huge_row = std::string(300000, ' ') + "2 0.75 " + std::string(300000, '9') + "\n";
const std::string huge_comment = "#" + std::string(400000, '0') + "\n";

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
    TableCase{"LongCommentThenRow", long_comment + "0 0.5\n", 0, {0}, {0.5f}, ""},
    TableCase{"LongCommentAfterRowIgnored", long_row_comment, 0, {0}, {0.5f}, ""},
    TableCase{"LongLineCountsAsOne", long_blank_row + "1 2\n", -1, {}, {}, "invalid control table line 2\n"},
    TableCase{"LongLineRow", long_blank_row, 0, {1}, {0.5f}, ""},
    TableCase{"HugeLines", huge_comment + huge_row + "3 0.25\n", 0, {2, 3}, {0.75f, 0.25f}, ""},
    TableCase{"LineNumberAfterHugeLines", huge_row + huge_comment + "\n0 0.5\n1 x\n", -1, {}, {}, "invalid control table line 5\n"},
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

// A stream that serves text, then fails to read.
struct FailingSource
{
    std::string text;
    size_t at;
};

ssize_t read_then_fail(void* cookie, char* buf, size_t size)
{
    FailingSource* source = (FailingSource*)cookie;
    if (source->at == source->text.size())
    {
        errno = EIO;
        return -1;
    }
    const size_t n = std::min(size, source->text.size() - source->at);
    memcpy(buf, source->text.data() + source->at, n);
    source->at += n;
    return (ssize_t)n;
}

// Rows before a read error, whole or cut in the middle, are no table.
TEST(LattixControlTable, ReadErrorRefusesTheTable)
{
    for (const char* text : {"0 0.5\n1 0.25\n", "0 0.5\n1 0.2", ""})
    {
        SCOPED_TRACE(text);
        FailingSource source = {text, 0};
        cookie_io_functions_t io = {read_then_fail, NULL, NULL, NULL};
        FILE* fp = fopencookie(&source, "rb", io);
        ASSERT_TRUE(fp);

        std::vector<int> pairs;
        std::vector<float> timesteps;
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse_control_table(fp, 1 << 20, pairs, timesteps), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "read control table failed\n");
        fclose(fp);
    }
}

// A source without end, or a table beyond the limit, is refused at the
// limit: reading ends, and what was read is no table.
TEST(LattixControlTable, TableLongerThanTheLimitIsRefused)
{
    const struct
    {
        const char* source;
        size_t max_bytes;
        int ret;
        std::string err;
    } cases[] = {
        {"/dev/zero", 1 << 20, -1, "control table is longer than 1048576 bytes\n"},
        {"rows", 12, 0, ""},
        {"rows", 11, -1, "control table is longer than 11 bytes\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.source) + " " + std::to_string(c.max_bytes));
        const char rows[] = "0 0.5\n1 0.25";
        FILE* fp = std::string(c.source) == "rows" ? fmemopen((void*)rows, sizeof(rows) - 1, "rb") : fopen(c.source, "rb");
        ASSERT_TRUE(fp);
        std::vector<int> pairs;
        std::vector<float> timesteps;
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse_control_table(fp, c.max_bytes, pairs, timesteps), c.ret);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        fclose(fp);
    }
}

} // namespace
