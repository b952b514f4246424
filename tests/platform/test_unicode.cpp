/*
 * Checks that wide_from_bytes and bytes_from_wide are inverses for any bytes, well-formed UTF-8 or
 * not. Well-formed sequences become one wide character per code point, and each byte that fits
 * none becomes 0xDC00 plus its value, which turns back into that byte. Single bytes and
 * pseudo-random strings test the round trip, a table pins exact results in both directions, and
 * the last test takes the same conversion through wide_arguments.
 */
#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

#include "unicode.h"

// Alone, a byte from 0x80 up is never complete UTF-8, so 0x41 stays 0x41 but 0xFF becomes 0xDCFF.
TEST(Unicode, EverySingleByteRoundTrips)
{
    for (int b = 0; b < 256; b++)
    {
        const std::string bytes(1, (char)b);
        const std::wstring wide = wide_from_bytes(bytes);
        ASSERT_EQ(wide.size(), 1u) << b;
        EXPECT_EQ((uint32_t)wide[0], b < 0x80 ? (uint32_t)b : 0xDC00u + b) << b;
        EXPECT_EQ(bytes_from_wide(wide), bytes) << b;
    }
}

// The fixed seed makes a failing string number repeatable; lengths run from 0 to 23, so empty
// strings are covered too.
TEST(Unicode, RandomByteStringsRoundTrip)
{
    uint32_t state = 12345;
    for (int i = 0; i < 20000; i++)
    {
        std::string bytes;
        const int length = i % 24;
        for (int k = 0; k < length; k++)
        {
            state = state * 1664525u + 1013904223u;
            // lean toward the bytes that start and continue UTF-8 sequences
            const unsigned r = state >> 24;
            // For example, r = 100 gives the continuation byte 0x80 + 36 = 0xA4, and r = 170 gives
            // the lead byte 0xC0 + 42 = 0xEA.
            bytes.push_back((char)(r < 64 ? r : r < 160 ? 0x80 + r % 64 : r < 200 ? 0xC0 + r % 64 : r));
        }
        ASSERT_EQ(bytes_from_wide(wide_from_bytes(bytes)), bytes) << "string " << i;
    }
}

struct DecodeCase
{
    const char* name;
    std::string bytes;
    std::wstring wide;
};

static void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnicodeDecode : public testing::TestWithParam<DecodeCase>
{
};

TEST_P(UnicodeDecode, WellFormedUtf8BecomesCodePointsAndAnythingElseEscapes)
{
    EXPECT_EQ(wide_from_bytes(GetParam().bytes), GetParam().wide);
    EXPECT_EQ(bytes_from_wide(GetParam().wide), GetParam().bytes);
}

// Bytes of a rejected sequence are escaped one by one: "\xed\xa0\x80" would decode to the
// surrogate 0xD800, so it yields three escapes instead.
INSTANTIATE_TEST_SUITE_P(Platform, UnicodeDecode, testing::Values(
    DecodeCase{"ascii", "frame 01.png", L"frame 01.png"},
    DecodeCase{"two_bytes", "caf\xc3\xa9", L"caf\u00e9"},
    DecodeCase{"three_bytes", "\xe5\x9b\xbe", L"\u56fe"},
    DecodeCase{"four_bytes", "\xf0\x9f\x98\x80", std::wstring(1, (wchar_t)0x1F600)},
    DecodeCase{"overlong_slash", "\xc0\xaf", L"\xdcc0\xdcaf"},
    DecodeCase{"encoded_surrogate", "\xed\xa0\x80", L"\xdced\xdca0\xdc80"},
    DecodeCase{"above_u10ffff", "\xf4\x90\x80\x80", L"\xdcf4\xdc90\xdc80\xdc80"},
    DecodeCase{"cut_sequence", "a\xe5\x9b", L"a\xdce5\xdc9b"},
    DecodeCase{"lone_continuation", "\x80z", L"\xdc80z"},
    DecodeCase{"empty", "", L""}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(Unicode, ArgumentsBecomeWideStrings)
{
    char a0[] = "orvex";
    char a1[] = "-i";
    char a2[] = "in\xff.png";
    char* argv[] = {a0, a1, a2};
    const std::vector<std::wstring> args = wide_arguments(3, argv);
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[1], L"-i");
    EXPECT_EQ(bytes_from_wide(args[2]), a2);
}
