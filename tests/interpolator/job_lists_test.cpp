// Job lists of the file modes: the directory sampling arithmetic, output
// names from the -f stem, and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job_lists.h"
#include "options.h"
#include "scratch_dir.h"
#include "unicode.h"

namespace {

struct Sample
{
    int k;
    float t;
};

std::vector<Sample> sample_all(int n, int file_count)
{
    std::vector<Sample> samples(n);
    for (int i = 0; i < n; i++)
        sample_pair(i, n, file_count, &samples[i].k, &samples[i].t);
    return samples;
}

void expect_samples(const std::vector<Sample>& got, const std::vector<Sample>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
    {
        EXPECT_EQ(got[i].k, want[i].k) << "output " << i;
        EXPECT_NEAR(got[i].t, want[i].t, 1e-6f) << "output " << i;
    }
}

TEST(LattixSampling, FourFilesTwiceAsManyOutputs)
{
    expect_samples(sample_all(8, 4), {{0, 0.f}, {0, 0.5f}, {1, 0.f}, {1, 0.5f}, {2, 0.f}, {2, 0.5f}, {2, 1.f}, {2, 1.f}});
}

TEST(LattixSampling, AsManyOutputsAsFilesIsTheSequence)
{
    expect_samples(sample_all(4, 4), {{0, 0.f}, {1, 0.f}, {2, 0.f}, {2, 1.f}});
}

TEST(LattixSampling, ThreeFilesFiveOutputs)
{
    expect_samples(sample_all(5, 3), {{0, 0.f}, {0, 0.6f}, {1, 0.2f}, {1, 0.8f}, {1, 1.f}});
}

TEST(LattixSampling, FloatRoundingAsComputed)
{
    // fx is rounded to a float before the split, as the program does
    int k;
    float t;
    sample_pair(2, 5, 3, &k, &t);
    EXPECT_EQ(k, 1);
    EXPECT_EQ(t, (float)(2 * (3.0 / 5)) - 1.f);
}

TEST(LattixOutputNames, StemRules)
{
    EXPECT_TRUE(stem_takes_one_integer(L"%08d"));
    EXPECT_TRUE(stem_takes_one_integer(L"frame_%d_out"));
    EXPECT_TRUE(stem_takes_one_integer(L"100%%_%-5.3i"));
    EXPECT_TRUE(stem_takes_one_integer(L"%x"));
    EXPECT_FALSE(stem_takes_one_integer(L"frame"));
    EXPECT_FALSE(stem_takes_one_integer(L"%d_%d"));
    EXPECT_FALSE(stem_takes_one_integer(L"%s"));
    EXPECT_FALSE(stem_takes_one_integer(L"%*d"));
    EXPECT_FALSE(stem_takes_one_integer(L"%ld"));
    EXPECT_FALSE(stem_takes_one_integer(L"%n%d"));
    EXPECT_FALSE(stem_takes_one_integer(L"%f"));
    EXPECT_FALSE(stem_takes_one_integer(L"%"));
    EXPECT_FALSE(stem_takes_one_integer(L"%%"));
}

TEST(LattixOutputNames, FormattedWithTheNumber)
{
    std::wstring name;
    ASSERT_TRUE(format_output_name(L"%08d", 7, L"png", name));
    EXPECT_EQ(name, L"00000007.png");
    ASSERT_TRUE(format_output_name(L"f%%%03d", 12, L"jpg", name));
    EXPECT_EQ(name, L"f%012.jpg");
}

TEST(LattixOutputNames, LongerThan255IsRefused)
{
    std::wstring name;
    const std::wstring stem250(250, L'a');
    EXPECT_TRUE(format_output_name(stem250 + L"%d", 1, L"png", name)); // 251 + 4
    EXPECT_EQ(name.size(), 255u);
    EXPECT_FALSE(format_output_name(stem250 + L"%d", 10, L"png", name));
    EXPECT_FALSE(format_output_name(L"%0300d", 1, L"png", name));
}

TEST(LattixPattern, SplitAtTheLastDot)
{
    std::wstring stem, ext;
    split_pattern(L"%08d.png", stem, ext);
    EXPECT_EQ(stem, L"%08d");
    EXPECT_EQ(ext, L"png");
    split_pattern(L"frame", stem, ext);
    EXPECT_EQ(stem, L"%08d");
    EXPECT_EQ(ext, L"frame");
    split_pattern(L".jpg", stem, ext);
    EXPECT_EQ(stem, L"%08d");
    EXPECT_EQ(ext, L"jpg");
    split_pattern(L"a.b.webp", stem, ext);
    EXPECT_EQ(stem, L"a.b");
    EXPECT_EQ(ext, L"webp");
}

class LattixDirectoryJobs : public testing::Test
{
protected:
    void SetUp() override
    {
        dir.mkdir("in");
        dir.mkdir("out");
    }

    void add_files(int count)
    {
        // written out of order: the listing sorts them
        for (int i = count - 1; i >= 0; i--)
            dir.write("in/" + std::string(1, (char)('a' + i)) + ".png", {1});
    }

    int build(int numframe, const std::wstring& stem, JobLists& jobs)
    {
        return build_directory_jobs(dir.wide("in"), dir.wide("out"), numframe, stem, L"webp", jobs);
    }

    ScratchDir dir;
};

TEST_F(LattixDirectoryJobs, PathsAndTimeSteps)
{
    add_files(3);
    JobLists jobs;
    ASSERT_EQ(build(5, L"f%03d", jobs), 0);
    ASSERT_EQ(jobs.outpaths.size(), 5u);
    EXPECT_EQ(jobs.in0paths[0], dir.wide("in") + L"/a.png");
    EXPECT_EQ(jobs.in1paths[0], dir.wide("in") + L"/b.png");
    EXPECT_EQ(jobs.in0paths[4], dir.wide("in") + L"/b.png");
    EXPECT_EQ(jobs.in1paths[4], dir.wide("in") + L"/c.png");
    EXPECT_EQ(jobs.outpaths[0], dir.wide("out") + L"/f001.webp");
    EXPECT_EQ(jobs.outpaths[4], dir.wide("out") + L"/f005.webp");
    EXPECT_EQ(jobs.timesteps[4], 1.f);
}

TEST_F(LattixDirectoryJobs, ZeroFramesIsTwiceTheFiles)
{
    add_files(4);
    JobLists jobs;
    ASSERT_EQ(build(0, L"%08d", jobs), 0);
    ASSERT_EQ(jobs.outpaths.size(), 8u);
    EXPECT_EQ(jobs.outpaths[7], dir.wide("out") + L"/00000008.webp");
}

TEST_F(LattixDirectoryJobs, EmptyDirectoryGivesNoJobs)
{
    JobLists jobs;
    ASSERT_EQ(build(0, L"%08d", jobs), 0);
    EXPECT_TRUE(jobs.outpaths.empty());
}

TEST_F(LattixDirectoryJobs, FewerThanTwoFilesIsRefused)
{
    for (int files : {0, 1})
    {
        for (int numframe : {0, 3})
        {
            if (files == 0 && numframe == 0)
                continue;
            ScratchDir fresh;
            fresh.mkdir("in");
            fresh.mkdir("out");
            if (files == 1)
                fresh.write("in/a.png", {1});
            JobLists jobs;
            testing::internal::CaptureStderr();
            EXPECT_EQ(build_directory_jobs(fresh.wide("in"), fresh.wide("out"), numframe, L"%08d", L"png", jobs), -1);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find("at least two are needed"), std::string::npos) << err;
            EXPECT_TRUE(jobs.outpaths.empty());
        }
    }
}

TEST_F(LattixDirectoryJobs, BadStemIsRefusedBeforeAnyJob)
{
    add_files(2);
    JobLists jobs;
    testing::internal::CaptureStderr();
    EXPECT_EQ(build(0, L"%d_%s", jobs), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "invalid output name pattern %d_%s, it must hold one integer conversion such as %08d\n");
    EXPECT_TRUE(jobs.outpaths.empty());
}

TEST_F(LattixDirectoryJobs, LongNameIsRefused)
{
    add_files(2);
    JobLists jobs;
    // 249 + one digit + ".webp" is 255: the tenth name would be 256 long
    ASSERT_EQ(build(4, std::wstring(249, L'n') + L"%d", jobs), 0);
    EXPECT_EQ(jobs.outpaths.size(), 4u);
    JobLists more;
    testing::internal::CaptureStderr();
    EXPECT_EQ(build(10, std::wstring(249, L'n') + L"%d", more), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "output name for frame 10 is longer than 255 characters\n");
}

TEST_F(LattixDirectoryJobs, PathsMustBeDirectories)
{
    add_files(2);
    JobLists jobs;
    testing::internal::CaptureStderr();
    EXPECT_EQ(build_directory_jobs(dir.wide("in"), dir.wide("missing"), 0, L"%08d", L"png", jobs), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "input0path, input1path and outputpath must be file at the same time\n"
              "inputpath and outputpath must be directory at the same time\n");
}

TEST(LattixTwoImageJobs, OneJobOrRefusedForADirectory)
{
    ScratchDir dir;
    dir.mkdir("d");
    JobLists jobs;
    ASSERT_EQ(build_two_image_jobs(dir.wide("a.png"), dir.wide("b.png"), dir.wide("c.png"), 0.25f, jobs), 0);
    ASSERT_EQ(jobs.outpaths.size(), 1u);
    EXPECT_EQ(jobs.timesteps[0], 0.25f);

    for (int which = 0; which < 3; which++)
    {
        std::wstring paths[3] = {dir.wide("a.png"), dir.wide("b.png"), dir.wide("c.png")};
        paths[which] = dir.wide("d");
        JobLists refused;
        testing::internal::CaptureStderr();
        EXPECT_EQ(build_two_image_jobs(paths[0], paths[1], paths[2], 0.5f, refused), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "input0path, input1path and outputpath must be file at the same time\n"
                  "inputpath and outputpath must be directory at the same time\n");
    }
}

} // namespace
