/*
 * Checks the path helpers against the real file system and against tables of inputs. The helpers
 * take wide strings, while the system calls and expected messages use bytes, so the tests convert
 * between the two with wide_from_bytes and bytes_from_wide. Tests that need files build them in a
 * ScratchDir of their own. Two places also change the working directory, which the whole process
 * shares, and must change it back before later tests run.
 */
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "paths.h"
#include "scratch_dir.h"
#include "unicode.h"

// get_file_extension

struct ExtensionCase
{
    const wchar_t* path;
    const wchar_t* extension;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter as
// its path, not as a dump of the struct.
static void PrintTo(const ExtensionCase& c, std::ostream* os)
{
    *os << bytes_from_wide(c.path);
}

class FileExtension : public testing::TestWithParam<ExtensionCase>
{
};

TEST_P(FileExtension, IsTheTextAfterTheLastDot)
{
    EXPECT_EQ(get_file_extension(GetParam().path), GetParam().extension) << "path: " << bytes_from_wide(GetParam().path);
}

// The last dot is searched for in the whole string and a separator does not stop the search, so
// "dir.old/frame" gives "old/frame". Without a dot, or with nothing after it, the result is empty;
// letter case is kept.
INSTANTIATE_TEST_SUITE_P(Paths, FileExtension, testing::Values(
    ExtensionCase{L"a.png", L"png"},
    ExtensionCase{L"a.tar.gz", L"gz"},
    ExtensionCase{L"a.", L""},
    ExtensionCase{L"a", L""},
    ExtensionCase{L"", L""},
    ExtensionCase{L".hidden", L"hidden"},
    ExtensionCase{L"dir.old/frame", L"old/frame"},
    ExtensionCase{L"out/Frame.JPG", L"JPG"},
    ExtensionCase{L"/tmp/x.y/z.webp", L"webp"}));

// get_executable_directory, sanitize_filepath

TEST(ExecutableDirectory, IsTheExecutablesPathCutAfterItsLastSeparator)
{
    char buf[PATH_MAX + 1];
    // readlink writes no terminating null, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    ASSERT_GT(n, 0);
    const std::string exe(buf, n);

    const std::wstring dir = get_executable_directory();
    // Fatal, because back() on an empty string is undefined.
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), L'/');
    // The + 1 keeps the separator: for "/usr/bin/x" rfind gives 8, and the first 9 characters are
    // "/usr/bin/".
    EXPECT_EQ(bytes_from_wide(dir), exe.substr(0, exe.rfind('/') + 1));
}

class SanitizeFilepath : public testing::Test
{
protected:
    void SetUp() override
    {
        // With NULL and 0, getcwd allocates the buffer itself, hence the free below; that is
        // harmless if the call failed and returned NULL.
        char* cwd = getcwd(NULL, 0);
        saved_cwd = cwd ? cwd : "/";
        free(cwd);
        scratch.mkdir("models");
        scratch.write("models/net.param", {'7'});
        // Comes after saved_cwd is set: when this assertion fails the test body is skipped, but
        // TearDown still runs and needs a directory to return to.
        ASSERT_EQ(chdir(scratch.root.c_str()), 0);
    }

    void TearDown() override
    {
        // TearDown runs before the fixture's members are destroyed, so the process has left the
        // scratch directory by the time scratch goes away.
        EXPECT_EQ(chdir(saved_cwd.c_str()), 0);
    }

    ScratchDir scratch;
    std::string saved_cwd;
};

TEST_F(SanitizeFilepath, KeepsAPathThatOpens)
{
    EXPECT_EQ(sanitize_filepath(L"models/net.param"), L"models/net.param");
    EXPECT_EQ(sanitize_filepath(scratch.wide("models/net.param")), scratch.wide("models/net.param"));
}

TEST_F(SanitizeFilepath, PrefixesTheExecutableDirectoryOtherwise)
{
    const std::wstring exedir = get_executable_directory();
    // "models" exists but is a directory, so existence alone does not keep a path. The prefix is
    // plain concatenation: an absolute path gets it too, and an empty one yields the executable
    // directory itself.
    const std::vector<std::wstring> missing = {L"models/net.bin", L"/nonexistent/net.param", L"models", L""};
    for (const std::wstring& path : missing)
        EXPECT_EQ(sanitize_filepath(path), exedir + path) << bytes_from_wide(path);
}

// list_directory

static std::vector<std::wstring> wide_names(const std::vector<std::string>& names)
{
    std::vector<std::wstring> wide;
    for (const std::string& name : names)
        wide.push_back(wide_from_bytes(name));
    return wide;
}

TEST(ListDirectory, SortsFilesByCodeUnitsAndLeavesOutDirectories)
{
    ScratchDir scratch;
    for (const char* name : {"b.png", "A.png", "10.png", "9.png"})
        scratch.write(name, {1});
    scratch.mkdir("sub");
    scratch.mkdir("sub.png");

    // The stale entry shows that the call replaces the list's contents and does not append to
    // them.
    std::vector<std::wstring> names = {L"stale"};
    EXPECT_EQ(list_directory(scratch.wide(""), names), 0);
    // Comparison is by character, not by number or alphabet: '1' sorts before '9', so 10.png comes
    // first, and capitals precede small letters. sub.png is absent because the entry's type
    // decides, not its name.
    EXPECT_EQ(names, wide_names({"10.png", "9.png", "A.png", "b.png"}));
}

TEST(ListDirectory, ListsHiddenFilesAndDanglingLinksButNoDevicesOrLinkedDirectories)
{
    ScratchDir scratch;
    scratch.write(".hidden", {1});
    scratch.write("plain", {1});
    scratch.mkdir("dir");
    // A relative link target is resolved from the link's own directory, so these links work
    // whatever the working directory is.
    ASSERT_EQ(symlink("dir", scratch.path("link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink("plain", scratch.path("link-to-file").c_str()), 0);
    ASSERT_EQ(symlink("missing", scratch.path("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(scratch.path("fifo").c_str(), 0666), 0);

    std::vector<std::wstring> names;
    EXPECT_EQ(list_directory(scratch.wide(""), names), 0);
    EXPECT_EQ(names, wide_names({".hidden", "dangling", "link-to-file", "plain"}));
}

TEST(ListDirectory, OrdersNamesAsUtf16CodeUnits)
{
    // U+1F600 is a surrogate pair D83D DE00 in UTF-16: it sorts before
    // U+E000 and before the escape units of the stray bytes (DCxx)
    ScratchDir scratch;
    // Neither simpler order would pass: by bytes, U+E000 (EE) would come before U+1F600 (F0), and
    // by code points U+1F600 would come after U+E000.
    const std::vector<std::string> sorted = {
        "Z", "caf\xc3\xa9.png", "\xf0\x9f\x98\x80.png", "\xfe\xff.png", "\xff\xfe.png", "\xee\x80\x80.png"};
    for (const std::string& name : sorted)
        scratch.write(name, {1});

    std::vector<std::wstring> names;
    EXPECT_EQ(list_directory(scratch.wide(""), names), 0);
    EXPECT_EQ(names, wide_names(sorted));
}

TEST(ListDirectory, EmptyDirectoryGivesAnEmptyList)
{
    ScratchDir scratch;
    std::vector<std::wstring> names = {L"stale"};
    EXPECT_EQ(list_directory(scratch.wide(""), names), 0);
    EXPECT_TRUE(names.empty());
}

TEST(ListDirectory, TrailingSeparatorsAndRelativePathsListTheSameFiles)
{
    ScratchDir scratch;
    scratch.mkdir("in");
    scratch.write("in/1.png", {1});
    scratch.write("in/2.png", {1});

    std::vector<std::wstring> expected = {L"1.png", L"2.png"};
    std::vector<std::wstring> names;
    for (const char* form : {"in", "in/", "in//", "in/.", "./in/../in"})
    {
        EXPECT_EQ(list_directory(scratch.wide(form), names), 0) << form;
        EXPECT_EQ(names, expected) << form;
    }

    char* cwd = getcwd(NULL, 0);
    ASSERT_EQ(chdir(scratch.root.c_str()), 0);
    // The result is kept and checked only after the working directory is restored.
    const int result = list_directory(L"in", names);
    EXPECT_EQ(chdir(cwd), 0);
    free(cwd);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(names, expected);
}

TEST(ListDirectory, FailureReportsThePathAsGiven)
{
    ScratchDir scratch;
    scratch.write("file.png", {1});
    // The last name holds a byte that is not valid UTF-8; the message must contain that same byte,
    // so the conversion to wide and back may not lose it.
    const std::vector<std::wstring> bad = {
        scratch.wide("missing"), scratch.wide("file.png"), L"", scratch.wide("missing/"), scratch.wide("\xff-missing")};

    for (const std::wstring& path : bad)
    {
        // Refilled for each path, so every failure has to empty the list itself.
        std::vector<std::wstring> names = {L"stale"};
        testing::internal::CaptureStderr();
        const int result = list_directory(path, names);
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, -1) << bytes_from_wide(path);
        EXPECT_TRUE(names.empty()) << bytes_from_wide(path);
        EXPECT_EQ(message, "opendir failed " + bytes_from_wide(path) + "\n");
    }
}

// directory_exists

TEST(DirectoryExists, OnlyForAnExistingDirectory)
{
    ScratchDir scratch;
    scratch.mkdir("dir");
    scratch.write("file", {1});
    ASSERT_EQ(symlink("dir", scratch.path("link").c_str()), 0);

    EXPECT_TRUE(directory_exists(scratch.wide("dir")));
    EXPECT_TRUE(directory_exists(scratch.wide("dir/")));
    EXPECT_TRUE(directory_exists(scratch.wide("link")));
    EXPECT_FALSE(directory_exists(scratch.wide("file")));
    EXPECT_FALSE(directory_exists(scratch.wide("missing")));
    EXPECT_FALSE(directory_exists(L""));
}

// parse_optarg_int_array

struct IntListCase
{
    const wchar_t* text;
    std::vector<int> values;
};

static void PrintTo(const IntListCase& c, std::ostream* os)
{
    *os << bytes_from_wide(c.text);
}

class ParseIntList : public testing::TestWithParam<IntListCase>
{
};

TEST_P(ParseIntList, SplitsAtCommasAndConvertsEachItem)
{
    EXPECT_EQ(parse_optarg_int_array(GetParam().text), GetParam().values) << "text: " << bytes_from_wide(GetParam().text);
}

// There is one value more than there are commas, so an empty text still gives one item, and an
// item without leading digits counts as 0. Leading blanks are skipped and conversion stops at the
// first character that does not fit, so "3x" gives 3. Values out of range are clamped: 2147483648
// is one past INT_MAX and becomes INT_MAX, as does a number too large even for 64 bits.
INSTANTIATE_TEST_SUITE_P(Paths, ParseIntList, testing::Values(
    IntListCase{L"0,1,2", {0, 1, 2}},
    IntListCase{L"", {0}},
    IntListCase{L"1,,2", {1, 0, 2}},
    IntListCase{L"2,", {2, 0}},
    IntListCase{L",", {0, 0}},
    IntListCase{L"3x,4", {3, 4}},
    IntListCase{L"-1", {-1}},
    IntListCase{L"+7", {7}},
    IntListCase{L"  5,\t6", {5, 6}},
    IntListCase{L"400,-1,0", {400, -1, 0}},
    IntListCase{L"x", {0}},
    IntListCase{L"2147483647,-2147483648", {INT_MAX, INT_MIN}},
    IntListCase{L"2147483648,99999999999999999999", {INT_MAX, INT_MAX}},
    IntListCase{L"-2147483649", {INT_MIN}}));
