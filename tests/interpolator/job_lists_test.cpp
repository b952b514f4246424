// Job lists of the file modes: the directory sampling arithmetic, output
// names from the -f stem, and the refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "input_overwrite.h"
#include "job_lists.h"
#include "options.h"
#include "paths.h"
#include "scratch_dir.h"
#include "unicode.h"

namespace {

// Checks how a run's frames are planned before an image is decoded: which two files and what time
// step each output takes, what it is called, and when the whole run is refused. The first tests
// call the arithmetic and naming functions directly. The later ones build a FileJobs over a
// scratch directory, then ask make_job for single jobs by index, since the list holds files and a
// count rather than finished jobs. A refusal shows in three ways that are checked together: a
// return of -1, an exact message on stderr and a job count left at 0. The overwrite cases run
// twice, once through the whole build and once with a directory lister that fails.
struct Sample
{
    int k;
    float t;
};

// Output i, counted from 0, sits at i * file_count / n on the line of files. The whole part picks
// the pair and the fraction is the time step, so n = 5 over 3 files gives the positions 0, 0.6,
// 1.2, 1.8 and 2.4.
std::vector<Sample> sample_all(int n, int file_count)
{
    std::vector<Sample> samples(n);
    for (int i = 0; i < n; i++)
        sample_pair(i, n, file_count, &samples[i].k, &samples[i].t);
    return samples;
}

// The sizes are asserted first because the loop indexes want by got's length. A failed ASSERT
// leaves only this helper, not the test that called it.
void expect_samples(const std::vector<Sample>& got, const std::vector<Sample>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
    {
        EXPECT_EQ(got[i].k, want[i].k) << "output " << i;
        EXPECT_NEAR(got[i].t, want[i].t, 1e-6f) << "output " << i;
    }
}

// The step is 4 / 8 = 0.5. Output 6 lands on 3.0, the last file, which begins no pair, and output
// 7 on 3.5, past it. Both are held to the last pair, files 2 and 3, at time step 1, so the last
// file appears twice at the end.
TEST(LattixSampling, FourFilesTwiceAsManyOutputs)
{
    expect_samples(sample_all(8, 4), {{0, 0.f}, {0, 0.5f}, {1, 0.f}, {1, 0.5f}, {2, 0.f}, {2, 0.5f}, {2, 1.f}, {2, 1.f}});
}

// With a step of 1 each output falls exactly on a file. The last one, at 3.0, has no following
// file to pair with and is reached as the end of pair 2 instead of the start of pair 3.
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
    // Output 2 lies at 2 * 0.6 = 1.2. Rounding 1.2 to a float and then taking 1 away leaves about
    // 0.20000005, not the float nearest 0.2. The comparison is therefore exact here, where
    // expect_samples would let that difference pass.
    sample_pair(2, 5, 3, &k, &t);
    EXPECT_EQ(k, 1);
    EXPECT_EQ(t, (float)(2 * (3.0 / 5)) - 1.f);
}

// A stem must consume exactly one int argument. Flags, width and precision written as digits are
// fine, and %% consumes nothing. A * would take a second int, %ld expects a wider type, %s and %n
// expect pointers and %f a double, so each of these is refused even where it is the only
// conversion.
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
    // %% becomes a plain percent sign and %03d becomes 012, so the name keeps a percent sign of
    // its own.
    ASSERT_TRUE(format_output_name(L"f%%%03d", 12, L"jpg", name));
    EXPECT_EQ(name, L"f%012.jpg");
}

TEST(LattixOutputNames, LongerThan255IsRefused)
{
    std::wstring name;
    const std::wstring stem250(250, L'a');
    EXPECT_TRUE(format_output_name(stem250 + L"%d", 1, L"png", name)); // 251 + 4
    EXPECT_EQ(name.size(), 255u);
    // The number 10 brings a second digit: 250 + 2 + 4 = 256, one over the limit. The length that
    // counts is that of the formatted name with its extension, so the short stem %0300d fails as
    // well, by padding to 300 digits.
    EXPECT_FALSE(format_output_name(stem250 + L"%d", 10, L"png", name));
    EXPECT_FALSE(format_output_name(L"%0300d", 1, L"png", name));
}

TEST(LattixPattern, SplitAtTheLastDot)
{
    std::wstring stem, ext;
    split_pattern(L"%08d.png", stem, ext);
    EXPECT_EQ(stem, L"%08d");
    EXPECT_EQ(ext, L"png");
    // Without a dot the whole pattern is the extension, and the default stem %08d fills in. An
    // empty stem before the dot gets the same default.
    split_pattern(L"frame", stem, ext);
    EXPECT_EQ(stem, L"%08d");
    EXPECT_EQ(ext, L"frame");
    split_pattern(L".jpg", stem, ext);
    EXPECT_EQ(stem, L"%08d");
    EXPECT_EQ(ext, L"jpg");
    // Only the last dot splits. The stem a.b holds no conversion, yet the split goes through:
    // judging the stem is the job of stem_takes_one_integer.
    split_pattern(L"a.b.webp", stem, ext);
    EXPECT_EQ(stem, L"a.b");
    EXPECT_EQ(ext, L"webp");
}

// Googletest makes a new fixture object for each test, so every test starts with its own scratch
// directory holding an empty in/ and out/.
class LattixDirectoryJobs : public testing::Test
{
protected:
    void SetUp() override
    {
        dir.mkdir("in");
        dir.mkdir("out");
    }

    // Names run a.png, b.png and so on, one letter each, so count must stay within 26. The single
    // byte is no image, and a job list can be built without one.
    void add_files(int count)
    {
        // written out of order: the listing sorts them
        for (int i = count - 1; i >= 0; i--)
            dir.write("in/" + std::string(1, (char)('a' + i)) + ".png", {1});
    }

    // Returns 0, or -1 for a refusal. A numframe of 0 asks for twice as many outputs as there are
    // files.
    int build(int numframe, const std::wstring& stem, FileJobs& jobs)
    {
        return build_directory_jobs(dir.wide("in"), dir.wide("out"), numframe, stem, L"webp", jobs);
    }

    // The index starts at 0 while the number in the output name starts at 1, so job 0 writes frame
    // 1.
    Job job(const FileJobs& jobs, int i)
    {
        Job made;
        make_job(jobs, i, made);
        return made;
    }

    ScratchDir dir;
};

TEST_F(LattixDirectoryJobs, PathsAndTimeSteps)
{
    add_files(3);
    FileJobs jobs;
    ASSERT_EQ(build(5, L"f%03d", jobs), 0);
    ASSERT_EQ(jobs.count, 5);
    EXPECT_EQ(job(jobs, 0).in0path, dir.wide("in") + L"/a.png");
    EXPECT_EQ(job(jobs, 0).in1path, dir.wide("in") + L"/b.png");
    EXPECT_EQ(job(jobs, 0).outpath, dir.wide("out") + L"/f001.webp");
    EXPECT_EQ(job(jobs, 0).timestep, 0.f);
    // Job 2 lies at 2 * 3 / 5 = 1.2, between b.png and c.png at 0.2. Job 4 lies at 2.4, past the
    // last file, so it keeps the same pair at time step 1.
    EXPECT_EQ(job(jobs, 2).in0path, dir.wide("in") + L"/b.png");
    EXPECT_NEAR(job(jobs, 2).timestep, 0.2f, 1e-6f);
    EXPECT_EQ(job(jobs, 4).in0path, dir.wide("in") + L"/b.png");
    EXPECT_EQ(job(jobs, 4).in1path, dir.wide("in") + L"/c.png");
    EXPECT_EQ(job(jobs, 4).outpath, dir.wide("out") + L"/f005.webp");
    EXPECT_EQ(job(jobs, 4).timestep, 1.f);
}

TEST_F(LattixDirectoryJobs, ZeroFramesIsTwiceTheFiles)
{
    add_files(4);
    FileJobs jobs;
    ASSERT_EQ(build(0, L"%08d", jobs), 0);
    ASSERT_EQ(jobs.count, 8);
    EXPECT_EQ(job(jobs, 7).outpath, dir.wide("out") + L"/00000008.webp");
}

TEST_F(LattixDirectoryJobs, HugeFrameCountHoldsOnlyTheFileList)
{
    // jobs are made when asked for: two billion of them cost nothing up front
    add_files(3);
    FileJobs jobs;
    // Two billion still fits an int, whose largest value is 2147483647, and so does the frame
    // number one above the last index.
    ASSERT_EQ(build(2000000000, L"%d", jobs), 0);
    EXPECT_EQ(jobs.count, 2000000000);
    EXPECT_EQ(jobs.files.size(), 3u);
    const Job last = job(jobs, 1999999999);
    EXPECT_EQ(last.in0path, dir.wide("in") + L"/b.png");
    EXPECT_EQ(last.in1path, dir.wide("in") + L"/c.png");
    EXPECT_EQ(last.outpath, dir.wide("out") + L"/2000000000.webp");
    EXPECT_EQ(last.timestep, 1.f);
}

// The refusal depends on the number of files alone. Asking for 3 frames does not rescue a
// directory of one file, and the default count is refused in the same way.
TEST_F(LattixDirectoryJobs, FewerThanTwoFilesIsRefused)
{
    for (int files : {0, 1})
    {
        for (int numframe : {0, 3})
        {
            // The fixture's directory would carry files over from one combination to the next, so
            // each gets a directory of its own.
            ScratchDir fresh;
            fresh.mkdir("in");
            fresh.mkdir("out");
            if (files == 1)
                fresh.write("in/a.png", {1});
            FileJobs jobs;
            // Googletest allows one stderr capture at a time, so each one must be ended by
            // GetCapturedStderr before the next pass of the loop begins another.
            testing::internal::CaptureStderr();
            EXPECT_EQ(build_directory_jobs(fresh.wide("in"), fresh.wide("out"), numframe, L"%08d", L"png", jobs), -1);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(err, "input directory " + fresh.path("in") + " holds " + std::to_string(files)
                               + " file(s), at least two are needed\n");
            EXPECT_EQ(jobs.count, 0);
        }
    }
}

TEST_F(LattixDirectoryJobs, BadStemIsRefusedBeforeAnyJob)
{
    add_files(2);
    FileJobs jobs;
    testing::internal::CaptureStderr();
    EXPECT_EQ(build(0, L"%d_%s", jobs), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    // The message must show the user's pattern unchanged, conversions included, and not treat it
    // as a format.
    EXPECT_EQ(err, "invalid output name pattern %d_%s, it must hold one integer conversion such as %08d\n");
    EXPECT_EQ(jobs.count, 0);
}

TEST_F(LattixDirectoryJobs, LongNameIsRefusedAtTheFirstFrameThatHasOne)
{
    add_files(2);
    // 249 + one digit + ".webp" is 255: the tenth name would be 256 long
    const std::wstring stem = std::wstring(249, L'n') + L"%d";
    FileJobs jobs;
    ASSERT_EQ(build(9, stem, jobs), 0);
    EXPECT_EQ(jobs.count, 9);
    // Frame 10 is named whatever the count: as the last frame of 10, and as the first of very many
    // too long names among two billion.
    for (int numframe : {10, 11, 1000, 2000000000})
    {
        FileJobs more;
        testing::internal::CaptureStderr();
        EXPECT_EQ(build(numframe, stem, more), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "output name for frame 10 is longer than 255 characters\n");
        EXPECT_EQ(more.count, 0);
    }
}

TEST_F(LattixDirectoryJobs, PathsMustBeDirectories)
{
    add_files(2);
    FileJobs jobs;
    testing::internal::CaptureStderr();
    // Only the output path fails to be a directory here. The message has a line for each file
    // mode, and the two-image test expects the same text.
    EXPECT_EQ(build_directory_jobs(dir.wide("in"), dir.wide("missing"), 0, L"%08d", L"png", jobs), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "input0path, input1path and outputpath must be file at the same time\n"
              "inputpath and outputpath must be directory at the same time\n");
}

// Runs whose outputs would replace the entries through which they read
// inputs, however the paths are spelled, and runs beside them that must go
// on: an output replaces its own directory entry, not the file behind it.
enum EntryKind
{
    PLAIN_FILE,
    SYMBOLIC_LINK,
    // A second name for the same file. Replacing one name leaves the other with the old content,
    // which is why such runs may go on.
    HARD_LINK,
};

// The order of these entries matters for hard links, whose file must already exist. A symbolic
// link can be made before its target, or with no target at all.
struct ExtraEntry
{
    EntryKind kind;
    std::string path;   // inside the scratch directory
    std::string target; // a symbolic link's text ("/x" made absolute in the scratch directory), or a hard link's file
};

// One directory layout, one run over it and the expected verdict. The members with defaults come
// last so that simple cases can leave them out.
struct OverwriteCase
{
    // Also the suffix of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> inputs; // files of in/
    std::string outputdir;           // as given to -o, inside the scratch directory
    // May hold slashes and "..", so the number can land in a directory component or lead out of
    // outputdir.
    std::wstring stem;
    int numframe;
    std::string overwritten; // the input named in the refusal; empty: the run goes on
    std::string output;      // the output named in the refusal
    std::vector<ExtraEntry> extra = {}; // made after the inputs, in order
    std::string inputdir = "in";
    bool listed = false; // the number sits in a directory component, so outputdir is listed
};

// Googletest prints a parameter through this operator, so a failure shows the case's name and not
// the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const OverwriteCase& c)
{
    return os << c.name;
}

class LattixOverwrite : public testing::TestWithParam<OverwriteCase>
{
protected:
    // Lays out the entries common to all cases before the case's own. in/1 gets two files because
    // some cases use it as the input directory, which needs at least two.
    void SetUp() override
    {
        const OverwriteCase& c = GetParam();
        dir.mkdir("in");
        dir.mkdir("in/sub");
        dir.mkdir("in/1");
        dir.write("in/1/a.png", {1});
        dir.write("in/1/b.png", {1});
        dir.mkdir("out");
        for (const std::string& name : c.inputs)
            dir.write("in/" + name, {1});
        ASSERT_EQ(symlink("in", dir.path("link").c_str()), 0);
        for (const ExtraEntry& e : c.extra)
        {
            if (e.kind == PLAIN_FILE)
                dir.write(e.path, {2});
            if (e.kind == SYMBOLIC_LINK)
            {
                // Relative text is resolved from the directory that holds the link, so a link in
                // in/ reaches out/ as ../out. A leading slash is turned into an absolute path
                // within the scratch directory, whose location is known only at run time.
                const std::string target = e.target[0] == '/' ? dir.path(e.target.substr(1)) : e.target;
                ASSERT_EQ(symlink(target.c_str(), dir.path(e.path).c_str()), 0) << e.path;
            }
            if (e.kind == HARD_LINK)
            {
                ASSERT_EQ(link(dir.path(e.target).c_str(), dir.path(e.path).c_str()), 0) << e.path;
            }
        }
    }

    // A run that goes on must also be silent. For a refusal, the output is named as the user
    // spelled its directory, not in a resolved form, so the case's output repeats that spelling.
    void expect_refusal_or_run(int ret, const std::string& err, const FileJobs& jobs)
    {
        const OverwriteCase& c = GetParam();
        if (c.overwritten.empty())
        {
            EXPECT_EQ(ret, 0) << err;
            EXPECT_EQ(err, "");
            return;
        }
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(err, "output " + dir.path(c.output) + " would overwrite input "
                           + dir.path(c.inputdir + "/" + c.overwritten) + "\n");
        EXPECT_EQ(jobs.count, 0);
    }

    ScratchDir dir;
};

TEST_P(LattixOverwrite, RefusedOnlyWhereAnOutputIsAnInput)
{
    const OverwriteCase& c = GetParam();
    FileJobs jobs;
    testing::internal::CaptureStderr();
    const int ret = build_directory_jobs(dir.wide(c.inputdir), dir.wide(c.outputdir), c.numframe, c.stem, L"png", jobs);
    expect_refusal_or_run(ret, testing::internal::GetCapturedStderr(), jobs);
    // nothing was touched
    for (const std::string& name : c.inputs)
        EXPECT_TRUE(file_exists(dir.path("in/" + name))) << name;
}

// Stands in for the directory lister, leaving the vector as it was and reporting failure.
bool listing_fails(const std::wstring&, std::vector<std::wstring>&)
{
    return false;
}

// As for a directory the user may not read (root reads any): a run that
// needs no listing gets the same answer, one that does is refused.
TEST_P(LattixOverwrite, ListingIsNeededOnlyForANumberedDirectory)
{
    const OverwriteCase& c = GetParam();
    // Filled in by hand so that refuse_overwriting_inputs can be called directly with the failing
    // lister. The fields must match what the build would use for the same case.
    FileJobs jobs;
    jobs.directory = true;
    jobs.inputdir = dir.wide(c.inputdir);
    jobs.outputdir = dir.wide(c.outputdir);
    jobs.stem = c.stem;
    jobs.format = L"png";
    // The inputs are listed for real; only listings made during the check itself fail.
    ASSERT_EQ(list_directory(jobs.inputdir, jobs.files), 0);
    jobs.count = c.numframe == 0 ? 2 * (int)jobs.files.size() : c.numframe;

    testing::internal::CaptureStderr();
    const int ret = refuse_overwriting_inputs(jobs, listing_fails);
    const std::string err = testing::internal::GetCapturedStderr();
    if (!c.listed)
    {
        // The count in jobs was set by this test, so an empty list is passed for the count check,
        // and what is really compared is the return value and the message.
        FileJobs none;
        expect_refusal_or_run(ret, err, none);
        return;
    }
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(err, "cannot check outputs against inputs: list directory " + dir.path(c.outputdir) + " failed\n");
}

// Four files make eight outputs by default, numbered 1 to 8. 00000000.png is thus never an output,
// and 00000001.png is the first to collide.
const std::vector<std::string> numbered = {"00000000.png", "00000001.png", "00000003.png", "00000004.png"};
const std::vector<std::string> named = {"a.png", "b.png", "c.png"};

// The prefix depends on the kind: a hard link's file is found from the scratch directory, as
// "in/", while a symbolic link's text is read from out/, as "../in/".
std::vector<ExtraEntry> every_numbered_input(EntryKind kind, const std::string& prefix)
{
    std::vector<ExtraEntry> links;
    for (const std::string& name : numbered)
        links.push_back({kind, "out/" + name, prefix + name});
    return links;
}

// in/00000001.png -> out/00000002.png -> in/sub/00000003.png, each entry
// named as an output of its directory
const std::vector<ExtraEntry> three_entry_chain = {
    {PLAIN_FILE, "in/sub/00000003.png", ""},
    {SYMBOLIC_LINK, "out/00000002.png", "../in/sub/00000003.png"},
    {SYMBOLIC_LINK, "in/00000001.png", "../out/00000002.png"}};

// Worked examples: HexadecimalNames meets 0x1f.png at frame 31 of 40. NumberedLinkThenUp follows
// out/3 to in/sub, whose parent is in/, so frame 3 of 8 lands on in/00000001.png. WidthMustMatch
// goes on because %02d writes 01.png, never 1.png. OnlyInputsTheRunReads has one output, at time
// step 0 of the pair 0.png and 00.png, so replacing 1.png harms no input.
INSTANTIATE_TEST_SUITE_P(Lattix, LattixOverwrite, testing::Values(
    OverwriteCase{"SameDirectory", numbered, "in", L"%08d", 0, "00000001.png", "in/00000001.png"},
    OverwriteCase{"SameDirectoryOtherSpelling", numbered, "in/./sub/../", L"%08d", 0, "00000001.png", "in/./sub/..//00000001.png"},
    OverwriteCase{"SameDirectoryThroughALink", numbered, "link", L"%08d", 0, "00000001.png", "link/00000001.png"},
    OverwriteCase{"FirstCollidingOutputIsNamed", {"00000003.png", "00000004.png", "00000005.png"}, "in", L"%08d", 0, "00000003.png", "in/00000003.png"},
    OverwriteCase{"OutputNumberedExactlyTheFrameCount", {"00000004.png", "a.png", "b.png"}, "in", L"%08d", 4, "00000004.png", "in/00000004.png"},
    OverwriteCase{"PlainNumbers", {"7.png", "x.png"}, "in", L"%d", 8, "7.png", "in/7.png"},
    OverwriteCase{"HexadecimalNames", {"0x1f.png", "z.png"}, "in", L"%#x", 40, "0x1f.png", "in/0x1f.png"},
    OverwriteCase{"StemReachingIntoTheInput", numbered, "out", L"../in/%08d", 0, "00000001.png", "out/../in/00000001.png"},
    // ".." after a linked directory leaves the link's target
    OverwriteCase{"ParentOfALinkedDirectory", numbered, "deep/..", L"%08d", 0, "00000001.png", "deep/../00000001.png",
                  {{SYMBOLIC_LINK, "deep", "in/sub"}}},
    OverwriteCase{"NumberedSubdirectory", named, "in", L"%d/a", 0, "a.png", "in/1/a.png", {}, "in/1", true},
    // a link in a directory component is followed, unlike one at the end
    OverwriteCase{"NumberedDirectoryLinksToTheInputs", named, "out", L"%d/a", 0, "a.png", "out/1/a.png",
                  {{SYMBOLIC_LINK, "out/1", "../in/1"}}, "in/1", true},
    OverwriteCase{"NumberedLinkThenUp", numbered, "out", L"%d/../00000001", 0, "00000001.png", "out/3/../00000001.png",
                  {{SYMBOLIC_LINK, "out/3", "../in/sub"}}, "in", true},
    // inputs read through links: the entry the links finally lead to counts,
    // one that does not exist yet included
    OverwriteCase{"DanglingLinkToAnOutput", {"a.png", "b.png"}, "out", L"%08d", 400, "z.png", "out/00000001.png",
                  {{SYMBOLIC_LINK, "in/z.png", "../out/00000001.png"}}},
    OverwriteCase{"LinkToAnExistingOutput", {"a.png", "b.png"}, "out", L"%08d", 0, "z.png", "out/00000003.png",
                  {{PLAIN_FILE, "out/00000003.png", ""}, {SYMBOLIC_LINK, "in/z.png", "/out/00000003.png"}}},
    OverwriteCase{"ChainOfLinks", {"a.png", "b.png"}, "out", L"%08d", 0, "z.png", "out/00000002.png",
                  {{SYMBOLIC_LINK, "hop", "out/00000002.png"}, {SYMBOLIC_LINK, "in/z.png", "../hop"}}},
    OverwriteCase{"LinkThroughTheParentOfALinkedDirectory", {"a.png", "b.png"}, "out", L"%08d", 0, "z.png", "out/00000001.png",
                  {{SYMBOLIC_LINK, "deep", "in/sub"}, {SYMBOLIC_LINK, "in/z.png", "../deep/../../out/00000001.png"}}},
    // an output in place of any link on an input's way, in its name or a
    // directory component, is what the input reads from then on
    OverwriteCase{"OutputReplacesALinkPartwayAlong", {"a.png", "b.png"}, "out", L"%08d", 400, "z.png", "out/00000002.png",
                  {{SYMBOLIC_LINK, "in/z.png", "../out/00000002.png"}, {SYMBOLIC_LINK, "out/00000002.png", "../in/a.png"}}},
    OverwriteCase{"LinkToALinkToAnOutputThatIsALink", {"a.png", "b.png"}, "out", L"%08d", 0, "z.png", "out/00000002.png",
                  {{SYMBOLIC_LINK, "in/z.png", "../hop"}, {SYMBOLIC_LINK, "hop", "out/00000002.png"},
                   {SYMBOLIC_LINK, "out/00000002.png", "../in/a.png"}}},
    OverwriteCase{"OutputReplacesTheFirstLink", {"a.png", "b.png"}, "in", L"%08d", 0, "00000001.png", "in/00000001.png",
                  three_entry_chain},
    OverwriteCase{"OutputReplacesTheMiddleLink", {"a.png", "b.png"}, "out", L"%08d", 0, "00000001.png", "out/00000002.png",
                  three_entry_chain},
    OverwriteCase{"OutputReplacesTheFinalEntry", {"a.png", "b.png"}, "in/sub", L"%08d", 0, "00000001.png",
                  "in/sub/00000003.png", three_entry_chain},
    OverwriteCase{"ChainThroughADirectoryLink", {"a.png", "b.png"}, "out", L"%08d", 0, "z.png", "out/00000002.png",
                  {{SYMBOLIC_LINK, "out/00000002.png", "../in/1"}, {SYMBOLIC_LINK, "in/z.png", "../out/00000002.png/a.png"}}},
    OverwriteCase{"InputDirectoryThroughADirectoryLink", {}, "out", L"%08d", 0, "a.png", "out/00000001.png",
                  {{SYMBOLIC_LINK, "out/00000001.png", "../in"}}, "out/00000001.png/1"},
    OverwriteCase{"NumberedDirectoryLeadsToALinkPartwayAlong", named, "out", L"%d/a", 0, "z.png", "out/1/a.png",
                  {{SYMBOLIC_LINK, "out/1", "../in/sub"}, {SYMBOLIC_LINK, "in/sub/a.png", "../a.png"},
                   {SYMBOLIC_LINK, "in/z.png", "sub/a.png"}}, "in", true},
    // z.png loops today; with output 2 in place of the loop's link it reads it
    OverwriteCase{"LoopThroughAnOutput", {"a.png", "b.png"}, "out", L"%08d", 0, "z.png", "out/00000002.png",
                  {{SYMBOLIC_LINK, "in/z.png", "../out/00000002.png"}, {SYMBOLIC_LINK, "out/00000002.png", "00000002.png"}}},
    // runs that go on
    OverwriteCase{"NamesDoNotMeet", named, "in", L"%08d", 0, "", ""},
    OverwriteCase{"IntoASubdirectory", numbered, "in/sub", L"%08d", 0, "", ""},
    OverwriteCase{"OutputBeyondTheFrameCount", {"00000000.png", "00000009.png", "z.png"}, "in", L"%08d", 4, "", ""},
    // 0.png and 00.png are read; 1.png, the only output, is not
    OverwriteCase{"OnlyInputsTheRunReads", {"0.png", "00.png", "1.png"}, "in", L"%d", 1, "", ""},
    OverwriteCase{"WidthMustMatch", {"1.png", "x.png"}, "in", L"%02d", 0, "", ""},
    // the rename replaces out/'s entry; in/'s stays as it was
    OverwriteCase{"HardLinkedCopy", numbered, "out", L"%08d", 0, "", "", every_numbered_input(HARD_LINK, "in/")},
    OverwriteCase{"OutputsAreLinksToInputs", numbered, "out", L"%08d", 0, "", "", every_numbered_input(SYMBOLIC_LINK, "../in/")}),
    [](const testing::TestParamInfo<OverwriteCase>& info) { return std::string(info.param.name); });

TEST(LattixTwoImageJobs, OneJobOrRefusedForADirectory)
{
    ScratchDir dir;
    dir.mkdir("d");
    FileJobs jobs;
    // None of the three files exists, and the job is still made: building it refuses directories,
    // while an unreadable input is left to the decoding.
    ASSERT_EQ(build_two_image_jobs(dir.wide("a.png"), dir.wide("b.png"), dir.wide("c.png"), 0.25f, jobs), 0);
    ASSERT_EQ(jobs.count, 1);
    Job job;
    make_job(jobs, 0, job);
    EXPECT_EQ(job.in0path, dir.wide("a.png"));
    EXPECT_EQ(job.in1path, dir.wide("b.png"));
    EXPECT_EQ(job.outpath, dir.wide("c.png"));
    EXPECT_EQ(job.timestep, 0.25f);

    for (int which = 0; which < 3; which++)
    {
        // The paths are set afresh on each pass so that exactly one of them is a directory, in
        // each of the three places in turn.
        std::wstring paths[3] = {dir.wide("a.png"), dir.wide("b.png"), dir.wide("c.png")};
        paths[which] = dir.wide("d");
        FileJobs refused;
        testing::internal::CaptureStderr();
        EXPECT_EQ(build_two_image_jobs(paths[0], paths[1], paths[2], 0.5f, refused), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "input0path, input1path and outputpath must be file at the same time\n"
                  "inputpath and outputpath must be directory at the same time\n");
    }
}

} // namespace
