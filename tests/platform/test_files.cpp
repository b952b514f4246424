#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"
#include "scratch_dir.h"
#include "unicode.h"

static std::string current_directory()
{
    char* cwd = getcwd(NULL, 0);
    std::string dir = cwd ? cwd : "";
    free(cwd);
    return dir;
}

struct FullPathCase
{
    const wchar_t* path;
    const wchar_t* full; // null: relative, expected as cwd + "/" + full_relative
    const wchar_t* full_relative;
};

static void PrintTo(const FullPathCase& c, std::ostream* os)
{
    *os << bytes_from_wide(c.path);
}

class FullPath : public testing::TestWithParam<FullPathCase>
{
};

TEST_P(FullPath, FoldsDotsAndSeparators)
{
    const FullPathCase& c = GetParam();
    std::wstring expected = c.full ? std::wstring(c.full) : wide_from_bytes(current_directory()) + L"/" + c.full_relative;
    std::wstring full;
    ASSERT_TRUE(get_full_path(c.path, full));
    EXPECT_EQ(full, expected) << bytes_from_wide(c.path);
}

INSTANTIATE_TEST_SUITE_P(Platform, FullPath, testing::Values(
    FullPathCase{L"/a/b", L"/a/b", nullptr},
    FullPathCase{L"/a/./b//c/../d", L"/a/b/d", nullptr},
    FullPathCase{L"/a/b/", L"/a/b/", nullptr},
    FullPathCase{L"/a/b//", L"/a/b/", nullptr},
    FullPathCase{L"/..", L"/", nullptr},
    FullPathCase{L"/", L"/", nullptr},
    FullPathCase{L"/a/..", L"/", nullptr},
    FullPathCase{L"x", nullptr, L"x"},
    FullPathCase{L"./x/y/../z", nullptr, L"x/z"},
    FullPathCase{L"x/", nullptr, L"x/"}));

TEST(FullPath, EmptyPathFails)
{
    std::wstring full;
    EXPECT_FALSE(get_full_path(L"", full));
}

TEST(FileAttributes, TellFilesDirectoriesAndDevicesApart)
{
    ScratchDir scratch;
    scratch.write("file", {1});
    scratch.mkdir("dir");
    ASSERT_EQ(mkfifo(scratch.path("fifo").c_str(), 0666), 0);

    EXPECT_EQ(get_file_attributes(scratch.wide("file")), FILE_ATTR_EXISTS);
    EXPECT_EQ(get_file_attributes(scratch.wide("dir")), FILE_ATTR_EXISTS | FILE_ATTR_DIRECTORY);
    EXPECT_EQ(get_file_attributes(scratch.wide("fifo")), FILE_ATTR_EXISTS | FILE_ATTR_DEVICE);
    EXPECT_EQ(get_file_attributes(L"/dev/null"), FILE_ATTR_EXISTS | FILE_ATTR_DEVICE);
    EXPECT_EQ(get_file_attributes(scratch.wide("missing")), FILE_ATTR_NONE);
    EXPECT_EQ(get_file_attributes(L""), FILE_ATTR_NONE);
}

TEST(OpenByWidePath, OpensFilesWithAnyNameButNotDirectories)
{
    ScratchDir scratch;
    scratch.write("\xff\xfe caf\xc3\xa9", {'x'});
    scratch.mkdir("dir");

    FILE* fp = wfopen(scratch.wide("\xff\xfe caf\xc3\xa9"), "rb");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fgetc(fp), 'x');
    fclose(fp);

    errno = 0;
    EXPECT_EQ(wfopen(scratch.wide("dir"), "rb"), nullptr);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(wfopen(scratch.wide("missing"), "rb"), nullptr);
}

TEST(ExecutablePath, IsThisTestProgram)
{
    const std::string exe = bytes_from_wide(get_executable_path());
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe[0], '/');
    struct stat a, b;
    ASSERT_EQ(stat(exe.c_str(), &a), 0);
    ASSERT_EQ(stat("/proc/self/exe", &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST(CreateDirectories, CreatesEveryMissingLevel)
{
    ScratchDir scratch;
    EXPECT_EQ(create_directories(scratch.wide("a/b/c")), 0);
    EXPECT_TRUE(get_file_attributes(scratch.wide("a/b/c")) & FILE_ATTR_DIRECTORY);
    EXPECT_EQ(create_directories(scratch.wide("a/b/c")), 0) << "an existing directory is no failure";
    EXPECT_EQ(create_directories(scratch.wide("a/b/c/")), 0);
    EXPECT_EQ(create_directories(scratch.wide("caf\xc3\xa9/\xff")), 0);
    EXPECT_TRUE(file_exists(scratch.path("caf\xc3\xa9/\xff")));
}

TEST(CreateDirectories, FailsThroughAFileOrOnAnEmptyPath)
{
    ScratchDir scratch;
    scratch.write("file", {1});
    EXPECT_EQ(create_directories(scratch.wide("file")), -1);
    EXPECT_EQ(create_directories(scratch.wide("file/sub")), -1);
    EXPECT_EQ(create_directories(L""), -1);
}

TEST(CreateDirectories, ThreadsCreatingTheSameTreeAllSucceed)
{
    const int threads = 8;
    for (int round = 0; round < 20; round++)
    {
        ScratchDir scratch;
        std::wstring deep = scratch.wide("t");
        for (int level = 0; level < 12; level++)
            deep += L"/d" + std::to_wstring(level);

        std::atomic<int> ready(0);
        std::vector<int> results(threads, 1);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; t++)
        {
            workers.emplace_back([&, t]
            {
                ready++;
                while (ready.load() < threads)
                    std::this_thread::yield();
                results[t] = create_directories(deep);
            });
        }
        for (std::thread& w : workers)
            w.join();
        for (int t = 0; t < threads; t++)
            EXPECT_EQ(results[t], 0) << "round " << round << " thread " << t;
        EXPECT_TRUE(get_file_attributes(deep) & FILE_ATTR_DIRECTORY);
    }
}

TEST(EnumerateDirectory, ReportsAMissingDirectory)
{
    std::vector<std::wstring> names;
    EXPECT_FALSE(enumerate_directory_files(L"/nonexistent-dir-for-test", names));
    EXPECT_TRUE(names.empty());
}
