/*
 * Prints wide text through fwprintf_utf8 to a temporary file and compares the bytes read back,
 * then checks that once ignore_sigpipe has run, writing to a pipe without a reader reports EPIPE.
 */
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "console.h"
#include "unicode.h"

static std::string written(FILE* fp)
{
    fflush(fp);
    rewind(fp);
    std::string text;
    int c;
    while ((c = fgetc(fp)) != EOF)
        text.push_back((char)c);
    return text;
}

TEST(WidePrint, PathsComeOutAsTheirOwnBytes)
{
    FILE* fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    const std::string path = "dir/\xff\xfe caf\xc3\xa9 \xf0\x9f\x98\x80.png";
    const std::wstring wide = wide_from_bytes(path);
    const int n = fwprintf_utf8(fp, L"opendir failed %ls\n", wide.c_str());
    const std::string expected = "opendir failed " + path + "\n";
    // The count returned is in bytes, not wide characters: the é adds two and the emoji four.
    EXPECT_EQ(n, (int)expected.size());
    EXPECT_EQ(written(fp), expected);
    fclose(fp);
}

TEST(WidePrint, NumbersAndLongTexts)
{
    FILE* fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    const std::wstring long_text(5000, L'\u00e9');
    fwprintf_utf8(fp, L"%d%% %ls|%.2f\n", 42, long_text.c_str(), 1.5);
    std::string expected = "42% ";
    for (int i = 0; i < 5000; i++)
        expected += "\xc3\xa9";
    expected += "|1.50\n";
    EXPECT_EQ(written(fp), expected);
    fclose(fp);
}

TEST(Sigpipe, AWriteToAClosedPipeFailsInsteadOfKillingTheProcess)
{
    ignore_sigpipe();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    errno = 0;
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);

    FILE* fp = fdopen(fds[1], "wb");
    ASSERT_NE(fp, nullptr);
    // Without a buffer the bytes go to the pipe inside fwrite, so the failure shows in its result
    // and not at a later flush.
    setvbuf(fp, NULL, _IONBF, 0);
    EXPECT_EQ(fwrite("frame", 1, 5, fp), 0u);
    EXPECT_TRUE(ferror(fp));
    fclose(fp);
}
