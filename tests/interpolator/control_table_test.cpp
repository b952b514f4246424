// The control table reader: rows, skipped lines, invalid lines and the line
// numbers in their messages, lines of any length read in bounded memory and
// to the same rows as whole lines, read errors, rows beyond the memory.
#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "c_numbers.h"
#include "control_table.h"
#include "run_process.h"
#include "scratch_dir.h"

namespace {

std::vector<int> pairs_of(const ControlRows& rows)
{
    std::vector<int> pairs;
    for (size_t i = 0; i < rows.size(); i++)
        pairs.push_back(rows[i].pair_index);
    return pairs;
}

std::vector<float> timesteps_of(const ControlRows& rows)
{
    std::vector<float> timesteps;
    for (size_t i = 0; i < rows.size(); i++)
        timesteps.push_back(rows[i].timestep);
    return timesteps;
}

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

    ControlRows rows;
    testing::internal::CaptureStderr();
    const int status = read_control_table(dir.wide("rows.txt"), rows);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, c.status);
    EXPECT_EQ(err, c.message);
    if (c.status == 0)
    {
        EXPECT_EQ(pairs_of(rows), c.pairs);
        EXPECT_EQ(timesteps_of(rows), c.timesteps);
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
    ControlRows rows;
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_control_table(dir.wide("none.txt"), rows), -1);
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

        ControlRows rows;
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse_control_table(fp, 1 << 20, rows), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "read control table failed\n");
        fclose(fp);
    }
}

// Lines whose ends are passed over without being parsed: the text after a
// row and a comment, each longer than a block of the reader, then a row.
const std::string long_skipped_lines =
    "0 0.5 " + std::string(40000, 'x') + "\n#" + std::string(50000, 'y') + "\n1 0.25\n";

// A source without end, or a table beyond the limit, is refused at the
// limit: reading ends, and what was read is no table. Every byte counts,
// those of the lines passed over too.
TEST(LattixControlTable, TableLongerThanTheLimitIsRefused)
{
    const std::string rows_text = "0 0.5\n1 0.25";
    const size_t long_size = long_skipped_lines.size();
    const struct
    {
        const char* source;
        std::string text; // of "rows"
        size_t max_bytes;
        int ret;
        std::string err;
    } cases[] = {
        {"/dev/zero", "", 1 << 20, -1, "control table is longer than 1048576 bytes\n"},
        {"rows", rows_text, 12, 0, ""},
        {"rows", rows_text, 11, -1, "control table is longer than 11 bytes\n"},
        {"rows", long_skipped_lines, long_size, 0, ""},
        {"rows", long_skipped_lines, long_size - 1, -1,
         "control table is longer than " + std::to_string(long_size - 1) + " bytes\n"},
        // the limit within the passed-over comment
        {"rows", long_skipped_lines, 60000, -1, "control table is longer than 60000 bytes\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.source) + " " + std::to_string(c.text.size()) + " " + std::to_string(c.max_bytes));
        FILE* fp = std::string(c.source) == "rows" ? fmemopen((void*)c.text.data(), c.text.size(), "rb")
                                                   : fopen(c.source, "rb");
        ASSERT_TRUE(fp);
        ControlRows rows;
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse_control_table(fp, c.max_bytes, rows), c.ret);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        fclose(fp);
        if (c.ret == 0)
        {
            EXPECT_EQ(pairs_of(rows), std::vector<int>({0, 1}));
        }
    }
}

// The reading of a line as a whole, as strtol and strtof take it: the
// reference that a row read from the start of a line must match. line is
// the text up to the line's first NUL byte.
enum LineKind { LINE_SKIPPED, LINE_ROW, LINE_INVALID };

LineKind parse_whole_line(const char* line, int* pair_index, float* timestep)
{
    const char* p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p == '\0' || *p == '\n' || *p == '\r' || *p == '#')
        return LINE_SKIPPED;

    char* end;
    const long index = strtol(p, &end, 10);
    if (end == p || index < -1 || index > INT_MAX)
        return LINE_INVALID;
    p = end;

    const float t = strtof_c(p, &end);
    if (end == p || isnan(t) || t < 0.f || t > 1.f)
        return LINE_INVALID;

    *pair_index = (int)index;
    *timestep = t;
    return LINE_ROW;
}

// Parses line, then a row, as a table; checks that line gives what the
// whole-line reading gives, the next line's row, and expected as its kind.
void expect_read_as_whole_line(const std::string& line, LineKind expected)
{
    const std::string text = line + "\n7 0.25\n";
    int pair = 0;
    float timestep = 0.f;
    const LineKind kind = parse_whole_line(line.c_str(), &pair, &timestep);
    ASSERT_EQ(kind, expected) << "the case does not test what it says";

    FILE* fp = fmemopen((void*)text.data(), text.size(), "rb");
    ASSERT_TRUE(fp);
    ControlRows rows;
    testing::internal::CaptureStderr();
    const int status = parse_control_table(fp, text.size(), rows);
    const std::string err = testing::internal::GetCapturedStderr();
    fclose(fp);

    if (kind == LINE_INVALID)
    {
        EXPECT_EQ(status, -1);
        EXPECT_EQ(err, "invalid control table line 1\n");
        return;
    }
    ASSERT_EQ(status, 0) << err;
    ASSERT_EQ(rows.size(), kind == LINE_ROW ? 2u : 1u);
    if (kind == LINE_ROW)
    {
        EXPECT_EQ(rows[0].pair_index, pair);
        // bit for bit: the same rounding, the same sign of a zero
        EXPECT_EQ(memcmp(&rows[0].timestep, &timestep, sizeof(float)), 0)
            << rows[0].timestep << " read, " << timestep << " whole";
    }
    EXPECT_EQ(rows[rows.size() - 1].pair_index, 7);
    EXPECT_EQ(rows[rows.size() - 1].timestep, 0.25f);
}

struct LineCase
{
    const char* name;
    std::string line;
    LineKind kind;
};

std::ostream& operator<<(std::ostream& os, const LineCase& c)
{
    return os << c.name;
}

class ControlTableLine : public testing::TestWithParam<LineCase>
{
};

TEST_P(ControlTableLine, ReadsAsTheWholeLine)
{
    expect_read_as_whole_line(GetParam().line, GetParam().kind);
}

std::string many(size_t n, char c)
{
    return std::string(n, c);
}

const size_t LONG_RUN = 100000;

// Exact decimal expansions: the values halfway between 0.5 and the float
// above it, between 0 and the smallest float, and above the smallest
// normal float; a nonzero digit anywhere after them rounds up.
const std::string halfway_above_half = "0.5000000298023223876953125";
const std::string half_smallest_float = "0.000000000000000000000000000000000000000000000700649232162408535461864791644958065640"
                                        "130970938257885878534141944895541342930300743319094181060791015625";
const std::string halfway_above_smallest_normal = "0.000000000000000000000000000000000000011754944208872107242095900834087248423144"
                                                  "721207851846153345402941318314539442813071445925743319094181060791015625";

INSTANTIATE_TEST_SUITE_P(Lattix, ControlTableLine, testing::Values(
    LineCase{"LongSpacesAndTabs", many(LONG_RUN, ' ') + many(LONG_RUN, '\t') + "3 0.5", LINE_ROW},
    LineCase{"LongWhiteSpaceBeforeTheIndex", "\v" + many(LONG_RUN, '\f') + "\r 3 0.5", LINE_ROW},
    LineCase{"LongWhiteSpaceBeforeTheTimeStep", "3" + many(LONG_RUN, ' ') + many(LONG_RUN, '\v') + "0.5", LINE_ROW},
    LineCase{"WhiteSpaceAloneAfterVerticalTab", "\v" + many(LONG_RUN, ' '), LINE_INVALID},
    LineCase{"LongCarriageReturnLine", "\r" + many(LONG_RUN, '1'), LINE_SKIPPED},
    LineCase{"LongLeadingZerosOfTheIndex", many(LONG_RUN, '0') + "12 0.5", LINE_ROW},
    LineCase{"LongLeadingZerosOfMinusOne", "-" + many(LONG_RUN, '0') + "1 0.5", LINE_ROW},
    LineCase{"LongLeadingZerosOfAnIndexBeyond32Bits", many(LONG_RUN, '0') + "2147483648 0.5", LINE_INVALID},
    LineCase{"LongIndex", many(LONG_RUN, '1') + " 0.5", LINE_INVALID},
    LineCase{"LongZeroIndex", "-" + many(LONG_RUN, '0') + " 0.5", LINE_ROW},
    LineCase{"SignWithoutDigits", "- 0.5", LINE_INVALID},
    LineCase{"LongLeadingZerosOfTheTimeStep", "1 " + many(LONG_RUN, '0') + "0.75", LINE_ROW},
    LineCase{"LongZerosAfterThePoint", "1 0." + many(40, '0') + "5", LINE_ROW},
    LineCase{"LongZerosAfterThePointToZero", "1 0." + many(LONG_RUN, '0') + "5", LINE_ROW},
    LineCase{"LongZerosAfterThePointAndTheExponent", "1 0." + many(LONG_RUN, '0') + "5e100000", LINE_ROW},
    LineCase{"LongIntegerAndTheExponent", "1 5" + many(LONG_RUN, '0') + "e-100001", LINE_ROW},
    LineCase{"LongIntegerAboveOne", "1 5" + many(LONG_RUN, '0') + "e-99999", LINE_INVALID},
    LineCase{"LongFractionOfNines", "1 0." + many(LONG_RUN, '9'), LINE_ROW},
    LineCase{"LongFractionBelowOneHalf", "1 0.4" + many(LONG_RUN, '9'), LINE_ROW},
    LineCase{"HalfwayRoundsToEven", "1 " + halfway_above_half + many(LONG_RUN, '0'), LINE_ROW},
    LineCase{"HalfwayAndAFarDigitRoundsUp", "1 " + halfway_above_half + many(LONG_RUN, '0') + "1", LINE_ROW},
    LineCase{"HalfwayAndAFarDigitBeforeTheExponent", "1 " + halfway_above_half + many(LONG_RUN, '0') + "1e0", LINE_ROW},
    LineCase{"HalfOfTheSmallestFloat", "1 " + half_smallest_float + many(LONG_RUN, '0'), LINE_ROW},
    LineCase{"HalfOfTheSmallestFloatAndAFarDigit", "1 " + half_smallest_float + many(LONG_RUN, '0') + "3", LINE_ROW},
    LineCase{"HalfwayAboveTheSmallestNormal", "1 " + halfway_above_smallest_normal + "0001", LINE_ROW},
    LineCase{"LongExponentDigits", "1 5e-" + many(LONG_RUN, '0') + "1", LINE_ROW},
    LineCase{"HugeExponent", "1 0.5e" + many(LONG_RUN, '9'), LINE_INVALID},
    LineCase{"HugeNegativeExponent", "1 0.5e-" + many(LONG_RUN, '9'), LINE_ROW},
    LineCase{"ZeroWithAHugeExponent", "1 0." + many(LONG_RUN, '0') + "e" + many(LONG_RUN, '9'), LINE_ROW},
    LineCase{"ExponentWithoutDigits", "1 0.5e+x", LINE_ROW},
    LineCase{"ExponentLetterAlone", "1 1e", LINE_ROW},
    LineCase{"NegativeZero", "1 -0.0e5", LINE_ROW},
    LineCase{"PointFirst", "1 .5", LINE_ROW},
    LineCase{"PointLast", "1 1.", LINE_ROW},
    LineCase{"PointAlone", "1 .", LINE_INVALID},
    LineCase{"PointBeforeAnExponent", "1 .e1", LINE_INVALID},
    LineCase{"TwoPoints", "1 0.2.5", LINE_ROW},
    LineCase{"Hexadecimal", "1 0x1p-1", LINE_ROW},
    LineCase{"HexadecimalUpperCase", "1 0X.8P0", LINE_ROW},
    LineCase{"HexadecimalNegative", "1 -0x1p-1", LINE_INVALID},
    LineCase{"HexadecimalTwoPoints", "1 0x.8.f", LINE_ROW},
    LineCase{"HexadecimalWithoutDigits", "1 0x", LINE_ROW},
    LineCase{"HexadecimalPointWithoutDigits", "1 0x.p1", LINE_ROW},
    LineCase{"HexadecimalExponentWithoutDigits", "1 0xp1", LINE_ROW},
    LineCase{"HexadecimalAfterTwoZeros", "1 00x1", LINE_ROW},
    LineCase{"HexadecimalLongZeros", "1 0x" + many(LONG_RUN, '0') + "1p-1", LINE_ROW},
    LineCase{"HexadecimalLongZerosAfterThePoint", "1 0x0." + many(LONG_RUN, '0') + "8p400000", LINE_ROW},
    LineCase{"HexadecimalHalfwayRoundsToEven", "1 0x1.000001" + many(LONG_RUN, '0') + "p-1", LINE_ROW},
    LineCase{"HexadecimalHalfwayAndAFarDigit", "1 0x1.000001" + many(LONG_RUN, '0') + "1p-1", LINE_ROW},
    LineCase{"HexadecimalLetterIsNoExponent", "1 0x1e-1", LINE_INVALID},
    LineCase{"LongNanText", "1 nan(" + many(LONG_RUN, 'a') + ")", LINE_INVALID},
    LineCase{"Infinity", "1 infinity", LINE_INVALID},
    LineCase{"NulInsideTheNumber", std::string("1 0.\0" "5", 5), LINE_ROW},
    LineCase{"NulAfterALongFraction", "1 0." + many(LONG_RUN, '0') + std::string("\0" "5", 2), LINE_ROW},
    LineCase{"NulFirst", std::string("\0" "1 0.5", 6), LINE_SKIPPED}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// Numbers cut at every length around any bound on the digits kept: the
// last digit, where it decides the rounding, must still count.
TEST(LattixControlTable, NumbersOfEveryLengthReadAsWholeLines)
{
    for (size_t length = 1; length <= 400; length++)
    {
        SCOPED_TRACE(length);
        // halfway to the next float, then zeros, then a digit that rounds up
        std::string digits = halfway_above_half;
        if (digits.size() < length)
            digits += many(length - digits.size(), '0');
        expect_read_as_whole_line("1 " + digits + "1", LINE_ROW);
        expect_read_as_whole_line("1 " + digits + "0", LINE_ROW);
        expect_read_as_whole_line("1 0." + many(length, '9'), LINE_ROW);
        expect_read_as_whole_line("1 0x1.000001" + many(length, '0') + "1p-1", LINE_ROW);
        expect_read_as_whole_line(many(length, '0') + "1 " + many(length, '0') + ".5", LINE_ROW);
        if (HasFatalFailure())
            return;
    }
}

// A source of one line of text that is fill bytes from head to tail,
// served as the reader asks; it notes the resident memory as it goes and
// fails the read once that has grown past a budget.
struct LongLineSource
{
    std::string head;
    size_t fill_bytes;
    std::string tail;
    size_t at;
    long start_rss_kb;
    long budget_kb;
    long peak_rss_kb;
    size_t next_look;
};

ssize_t read_long_line(void* cookie, char* buf, size_t size)
{
    LongLineSource* source = (LongLineSource*)cookie;
    if (source->at >= source->next_look)
    {
        source->next_look = source->at + (4u << 20);
        source->peak_rss_kb = std::max(source->peak_rss_kb, process_status_kb(0, "VmRSS"));
        if (source->peak_rss_kb - source->start_rss_kb > source->budget_kb)
        {
            errno = ENOMEM;
            return -1;
        }
    }

    const size_t total = source->head.size() + source->fill_bytes + source->tail.size();
    size_t n = 0;
    while (n < size && source->at < total)
    {
        const size_t at = source->at;
        if (at < source->head.size())
            buf[n++] = source->head[at];
        else if (at < source->head.size() + source->fill_bytes)
        {
            const size_t run = std::min(size - n, source->head.size() + source->fill_bytes - at);
            memset(buf + n, 'x', run);
            n += run;
            source->at += run;
            continue;
        }
        else
            buf[n++] = source->tail[at - source->head.size() - source->fill_bytes];
        source->at++;
    }
    return (ssize_t)n;
}

// A row then some hundred MB of one line: reading it costs no memory that
// grows with it (the source fails the read past its budget), and the lines
// after it keep their rows and their numbers.
TEST(LattixControlTable, EndlessLineReadInBoundedMemory)
{
    const struct
    {
        const char* tail;
        int ret;
        std::vector<int> pairs;
        std::string err;
    } cases[] = {
        {"\n1 0.25\n", 0, {0, 1}, ""},
        {"\n\n1 x\n", -1, {}, "invalid control table line 3\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.tail);
        LongLineSource source;
        source.head = "0 0.5 ";
        source.fill_bytes = 96u << 20;
        source.tail = c.tail;
        source.at = 0;
        source.start_rss_kb = process_status_kb(0, "VmRSS");
        source.budget_kb = 32 * 1024;
        source.peak_rss_kb = source.start_rss_kb;
        source.next_look = 0;
        ASSERT_GT(source.start_rss_kb, 0);

        cookie_io_functions_t io = {read_long_line, NULL, NULL, NULL};
        FILE* fp = fopencookie(&source, "rb", io);
        ASSERT_TRUE(fp);
        ControlRows rows;
        testing::internal::CaptureStderr();
        const int ret = parse_control_table(fp, 1u << 30, rows);
        const std::string err = testing::internal::GetCapturedStderr();
        fclose(fp);

        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(err, c.err);
        if (c.ret == 0)
        {
            EXPECT_EQ(pairs_of(rows), c.pairs);
        }
        EXPECT_LT(source.peak_rss_kb - source.start_rss_kb, 4 * 1024) << "KB more while the line was read";
    }
}

// The rows, by index, across the chunks they are held in.
TEST(LattixControlTable, RowsReadBackByIndex)
{
    ControlRows rows;
    const size_t count = 3 * ControlRows::CHUNK_ROWS + 5;
    for (size_t i = 0; i < count; i++)
        ASSERT_EQ(rows.append(ControlRow{(int)i - 1, (float)(i % 7) / 7.f}), 0);
    ASSERT_EQ(rows.size(), count);
    for (size_t i = 0; i < count; i++)
    {
        ASSERT_EQ(rows[i].pair_index, (int)i - 1);
        ASSERT_EQ(rows[i].timestep, (float)(i % 7) / 7.f);
    }
}

// Rows beyond the memory they may take: the table is refused with its
// message, whatever the rows read so far, and a table within it is read.
TEST(LattixControlTable, TableBeyondTheMemoryIsRefused)
{
    const size_t max_bytes = 1 << 20; // some 130000 rows
    const struct
    {
        size_t rows;
        int ret;
        std::string err;
    } cases[] = {
        {1000, 0, ""},
        {400000, -1, "control table does not fit in memory\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rows);
        std::string text;
        for (size_t i = 0; i < c.rows; i++)
            text += "0 0\n";
        FILE* fp = fmemopen((void*)text.data(), text.size(), "rb");
        ASSERT_TRUE(fp);
        ControlRows rows(max_bytes);
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse_control_table(fp, text.size(), rows), c.ret);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        fclose(fp);
        if (c.ret == 0)
        {
            EXPECT_EQ(rows.size(), c.rows);
        }
    }

    // a failed append changes nothing
    ControlRows rows(ControlRows::CHUNK_ROWS * sizeof(ControlRow) + 64 * sizeof(ControlRow*));
    size_t appended = 0;
    while (rows.append(ControlRow{1, 0.5f}) == 0)
        appended++;
    EXPECT_EQ(appended, (size_t)ControlRows::CHUNK_ROWS);
    EXPECT_EQ(rows.size(), appended);
}

} // namespace
