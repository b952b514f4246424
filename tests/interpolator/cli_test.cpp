// The lattix command line run as a child process: every check in its order
// with its exact message and the exit status, the mode selection and the
// points decided for this program (-l, -j without ':', a time step that is
// no number, -f stems, short directories, GPU indices).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_process.h"
#include "scratch_dir.h"

namespace {

// Only the opening of the notice is matched, so its remaining text can change without touching the
// tests.
const char NOTICE[] = "Usage: lattix";
const char PATH_KINDS[] = "input0path, input1path and outputpath must be file at the same time\n"
                          "inputpath and outputpath must be directory at the same time\n";

// An aggregate: a case that gives three values leaves notice false and is judged by err, while a
// case that ends in true is judged by the notice, and its err is not looked at.
struct CliCase
{
    // Becomes the last part of the test's name through the lambda given to the instantiation, so
    // it must be unique and hold only letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;
    std::string err;    // what standard error ends with (the GPU set-up prints its device lines first)
    bool notice = false; // standard error starts with the notice instead
};

// GoogleTest prints the parameter through this when a test fails; without it the report would show
// the struct as raw bytes.
std::ostream& operator<<(std::ostream& os, const CliCase& c)
{
    return os << c.name;
}

// A scratch directory with what the cases name: frame directories, control
// tables and a generation-4 model directory whose files only need to open.
class LattixCli : public testing::TestWithParam<CliCase>
{
protected:
    // Runs before each test, on a scratch directory of that test's own, since GoogleTest builds a
    // new fixture object every time. The frames hold a single byte, which is no image: the cases
    // are to be stopped before a frame has to be decoded.
    void SetUp() override
    {
        dir.mkdir("in");
        dir.write("in/a.png", {1});
        dir.write("in/b.png", {1});
        // Two files are the least a directory run takes, so "in" passes the count and "one" is
        // refused by it.
        dir.mkdir("one");
        dir.write("one/a.png", {1});
        // Has to start empty: it serves as the output directory, as the input directory with 0
        // files in DirectoryEmpty, and as the place where a refused run must have left nothing.
        dir.mkdir("out");
        // StreamGpuBeyondTheDevices needs this directory. In stream mode the model files are
        // looked for before the GPU index is checked, so with a model that is not there the run
        // would end in the message of StreamModelFilesMissing.
        dir.mkdir("lattix-v4-test");
        dir.write("lattix-v4-test/flownet.param", {1});
        dir.write("lattix-v4-test/flownet.bin", {1});
        const std::string rows = "0 0.5\n";
        dir.write("rows.txt", std::vector<unsigned char>(rows.begin(), rows.end()));
        // Opens but holds no row, which sets TableEmpty apart from TableMissing, whose none.txt is
        // never created.
        dir.write("empty.txt", {});
    }

    // Runs the program in the scratch directory and hands back its status and output for the test
    // to judge. The checks in here are EXPECT and not ASSERT, because ASSERT needs a function that
    // returns void; a result therefore comes back even after one of them fails.
    RunResult run(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {LATTIX_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.cwd = dir.root;
        // The GPU tests count on the devices found under this setting: one named llvmpipe, and
        // none with index 1 or 5.
        options.env.push_back(LAVAPIPE_ENV);
        RunResult r = run_process(argv, options);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, 0);
        return r;
    }

    ScratchDir dir;
};

bool ends_with(const std::string& text, const std::string& tail)
{
    // The sizes are compared first because the subtraction is unsigned: with a text shorter than
    // the tail it would wrap round and compare would throw out_of_range. An empty tail matches any
    // text.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_P(LattixCli, RefusedWithItsMessage)
{
    const CliCase& c = GetParam();
    const RunResult r = run(c.args);
    // An exit value of -1 arrives here as 255, since Linux keeps only its low eight bits.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    // sizeof counts the closing zero, hence the - 1: 13 characters are compared, and a shorter
    // error text simply differs.
    if (c.notice)
        EXPECT_EQ(r.err.compare(0, sizeof(NOTICE) - 1, NOTICE), 0) << r.err;
    else
        EXPECT_TRUE(ends_with(r.err, c.err)) << "stderr:\n" << r.err;
    // nothing is written by a refused run
    EXPECT_TRUE(dir.entries("out").empty());
}

// The starting points to which a case adds the option under test. An option given again replaces
// the earlier value: two with -o r.webp is judged as webp and not by out.png, and stream with -H 0
// has no height.
const std::vector<std::string> two = {"-0", "in/a.png", "-1", "in/b.png", "-o", "out.png"};
const std::vector<std::string> stream = {"-i", "pipe", "-o", "pipe", "-W", "8", "-H", "8", "-T", "rows.txt"};

// Takes its left side by value, so two and stream stay as they are for the next case. The cases
// spell out the right side as a vector because C++ allows no bare braced list as an operand of +.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Grouped by the check that refuses them. A case with several mistakes pins the order:
// StreamOrderSizeFirst also has -v and a bad -j, yet the missing size is what gets reported. A
// case named Passes proves that a value is accepted by breaking a later check, as 0.999 followed
// by -j 0:1:1. Some huge numbers would look valid if cut to 32 bits: 4294967304 is 2^32 + 8 and
// would turn into a width of 8. NameLongerThan255 makes 252 + 1 + 4 = 257 characters for frame 1.
INSTANTIATE_TEST_SUITE_P(Lattix, LattixCli, testing::Values(
    // parsing
    CliCase{"NoArguments", {}, "", true},
    CliCase{"Help", {"-h"}, "", true},
    CliCase{"HelpAfterGoodOptions", two + std::vector<std::string>{"-h"}, "", true},
    CliCase{"UnknownLetter", two + std::vector<std::string>{"-y"}, "", true},
    CliCase{"LoneDash", two + std::vector<std::string>{"-"}, "", true},
    CliCase{"ColonIsNoLetter", two + std::vector<std::string>{"-:"}, "", true},
    CliCase{"MissingValue", two + std::vector<std::string>{"-m"}, "", true},
    CliCase{"StopsAtTheFirstNonOption", {"-0", "in/a.png", "stray", "-1", "in/b.png", "-o", "out.png"}, "", true},
    // checks 1 to 4
    CliCase{"InputPipeOnly", {"-i", "pipe", "-o", "out"}, "-i and -o must both be pipe in stream mode\n"},
    CliCase{"OutputPipeOnly", {"-i", "in", "-o", "pipe"}, "-i and -o must both be pipe in stream mode\n"},
    CliCase{"StreamWithoutSize", {"-i", "pipe", "-o", "pipe", "-T", "rows.txt"}, "stream mode requires -W width and -H height\n"},
    CliCase{"StreamZeroHeight", stream + std::vector<std::string>{"-H", "0"}, "stream mode requires -W width and -H height\n"},
    CliCase{"StreamWidthBeyond32Bits", stream + std::vector<std::string>{"-W", "4294967304"}, "stream mode requires -W width and -H height\n"},
    CliCase{"StreamWithoutTable", {"-i", "pipe", "-o", "pipe", "-W", "8", "-H", "8"}, "stream mode requires -T control table file\n"},
    CliCase{"StreamVerbose", stream + std::vector<std::string>{"-v"}, "-v verbose output is not supported in stream mode\n"},
    CliCase{"StreamOrderSizeFirst", {"-i", "pipe", "-o", "pipe", "-v", "-j", "0:0:0", "-m", "x"}, "stream mode requires -W width and -H height\n"},
    // checks 5 and 6
    CliCase{"OneInputOnly", {"-0", "in/a.png", "-o", "out.png"}, "", true},
    CliCase{"TwoInputsNoOutput", {"-0", "in/a.png", "-1", "in/b.png"}, "", true},
    CliCase{"DirectoryWithoutOutput", {"-i", "in"}, "", true},
    // check 7
    CliCase{"NegativeFrameCount", {"-n", "-3", "-i", "in", "-o", "out"}, "invalid numframe argument, must not be negative\n"},
    CliCase{"FrameCountBeyond32Bits", {"-n", "99999999999", "-i", "in", "-o", "out"}, "invalid numframe argument, must fit in 32 bits\n"},
    CliCase{"FrameCountBelow32Bits", {"-n", "-99999999999", "-i", "in", "-o", "out"}, "invalid numframe argument, must fit in 32 bits\n"},
    CliCase{"FrameCountCheckedWithTwoInputsToo", {"-0", "a", "-1", "b", "-n", "-1", "-i", "in", "-o", "out"}, "invalid numframe argument, must not be negative\n"},
    // check 8, whatever the generation
    CliCase{"TimeStepOne", two + std::vector<std::string>{"-s", "1"}, "invalid timestep argument, must be 0~1\n"},
    CliCase{"TimeStepZero", two + std::vector<std::string>{"-s", "0"}, "invalid timestep argument, must be 0~1\n"},
    CliCase{"TimeStepNaN", two + std::vector<std::string>{"-s", "nan"}, "invalid timestep argument, must be 0~1\n"},
    CliCase{"TimeStepNaNOlderModel", two + std::vector<std::string>{"-s", "nan", "-m", "lattix-v2.3"}, "invalid timestep argument, must be 0~1\n"},
    CliCase{"TimeStepNoNumber", two + std::vector<std::string>{"-s", "abc", "-m", "lattix-v4.6"}, "invalid timestep argument, must be 0~1\n"},
    CliCase{"TimeStepInfinite", two + std::vector<std::string>{"-s", "inf"}, "invalid timestep argument, must be 0~1\n"},
    CliCase{"TimeStepJustBelowOnePasses", two + std::vector<std::string>{"-s", "0.999", "-m", "lattix-v4.6", "-j", "0:1:1"}, "invalid thread count argument\n"},
    // checks 9 and 10
    CliCase{"ThreadsWithoutColon", two + std::vector<std::string>{"-j", "4"}, "invalid thread count argument\n"},
    CliCase{"ZeroLoaders", two + std::vector<std::string>{"-j", "0:2:2"}, "invalid thread count argument\n"},
    CliCase{"ZeroSavers", two + std::vector<std::string>{"-j", "1:2:0"}, "invalid thread count argument\n"},
    CliCase{"LoadersBeyond32Bits", two + std::vector<std::string>{"-j", "4294967297:2:2"}, "invalid thread count argument\n"},
    CliCase{"ProcListShorterThanGpus", two + std::vector<std::string>{"-j", "2:1:3", "-g", "0,1"}, "invalid jobs_proc thread count argument\n"},
    CliCase{"ProcListLongerThanDefaultGpu", two + std::vector<std::string>{"-j", "1:2,2:1"}, "invalid jobs_proc thread count argument\n"},
    CliCase{"ProcZero", two + std::vector<std::string>{"-j", "1:0:1"}, "invalid jobs_proc thread count argument\n"},
    CliCase{"ProcListPerGpuPasses", two + std::vector<std::string>{"-j", "2:1,1:3", "-g", "0,1", "-o", "out.bmp"}, "invalid outputpath extension type\n"},
    // checks 11 and 12
    CliCase{"OutputExtensionUnknown", {"-0", "in/a.png", "-1", "in/b.png", "-o", "result.bmp"}, "invalid outputpath extension type\n"},
    CliCase{"OutputExtensionMixedCase", {"-0", "in/a.png", "-1", "in/b.png", "-o", "result.Png"}, "invalid outputpath extension type\n"},
    CliCase{"PatternWithoutDot", {"-i", "in", "-o", "out", "-f", "frame"}, "invalid format argument\n"},
    CliCase{"PatternCapitalExtension", {"-i", "in", "-o", "out", "-f", "%d.PNG"}, "invalid format argument\n"},
    CliCase{"WebpQualityNegative", two + std::vector<std::string>{"-o", "r.webp", "-q", "-1"}, "invalid quality argument, must be 0 or more\n"},
    CliCase{"WebpQualityNaN", {"-i", "in", "-o", "out", "-f", "%d.webp", "-q", "nan"}, "invalid quality argument, must be 0 or more\n"},
    CliCase{"QualityIgnoredForPng", two + std::vector<std::string>{"-q", "-1", "-m", "mymodel"}, "unknown model dir type\n"},
    CliCase{"OutputFileExtensionBeatsPattern", two + std::vector<std::string>{"-o", "r.JPEG", "-f", "x", "-m", "mymodel"}, "unknown model dir type\n"},
    // checks 13 to 15
    CliCase{"UnknownModel", two + std::vector<std::string>{"-m", "mymodel"}, "unknown model dir type\n"},
    CliCase{"StreamOlderModel", stream + std::vector<std::string>{"-m", "lattix-v2.3"}, "stream mode requires a lattix-v4 capable model\n"},
    CliCase{"StreamGeneration2ByV3", stream + std::vector<std::string>{"-m", "models/lattix-v3.1"}, "stream mode requires a lattix-v4 capable model\n"},
    CliCase{"StreamGeneration1", stream + std::vector<std::string>{"-m", "lattix-old"}, "stream mode requires a lattix-v4 capable model\n"},
    CliCase{"StreamV36IsGeneration4", stream + std::vector<std::string>{"-m", "lattix-v3.6", "-T", "none.txt"}, "open control table failed\n"},
    CliCase{"OlderModelCustomTimeStep", two + std::vector<std::string>{"-m", "lattix-v2.3", "-s", "0.3"}, "only lattix-v4 model support custom numframe and timestep\n"},
    CliCase{"OlderModelFrameCount", {"-i", "in", "-o", "out", "-m", "lattix-v2.3", "-n", "5"}, "only lattix-v4 model support custom numframe and timestep\n"},
    CliCase{"OlderModelFrameCountTwoImages", two + std::vector<std::string>{"-m", "lattix-v2.3", "-n", "3"}, "only lattix-v4 model support custom numframe and timestep\n"},
    CliCase{"OlderModelDirectoryTimeStepNaN", {"-i", "in", "-o", "out", "-m", "lattix-v2.3", "-s", "nan"}, "only lattix-v4 model support custom numframe and timestep\n"},
    CliCase{"V4CustomTimeStepPasses", two + std::vector<std::string>{"-m", "lattix-v4.6", "-s", "0.3", "-o", "out"}, PATH_KINDS},
    // check 16
    CliCase{"TableMissing", stream + std::vector<std::string>{"-m", "lattix-v4-test", "-T", "none.txt"}, "open control table failed\n"},
    CliCase{"TableEmpty", stream + std::vector<std::string>{"-m", "lattix-v4-test", "-T", "empty.txt"}, "control table is empty\n"},
    // check 17
    CliCase{"TwoImagesOutputIsDirectory", two + std::vector<std::string>{"-m", "lattix-v4.6", "-o", "out"}, PATH_KINDS},
    CliCase{"TwoImagesInputIsDirectory", {"-0", "in", "-1", "in/b.png", "-o", "x.png"}, PATH_KINDS},
    CliCase{"DirectoryInputMissing", {"-i", "nothing", "-o", "out"}, PATH_KINDS},
    CliCase{"DirectoryOutputMissing", {"-i", "in", "-o", "nothing.png"}, PATH_KINDS},
    CliCase{"DirectoryWinsOverTwoInputs", {"-0", "in/a.png", "-1", "in/b.png", "-i", "in", "-o", "out.png"}, PATH_KINDS},
    CliCase{"DirectoryOfOneFile", {"-i", "one", "-o", "out"}, "input directory one holds 1 file(s), at least two are needed\n"},
    CliCase{"DirectoryEmpty", {"-i", "out", "-o", "in"}, "input directory out holds 0 file(s), at least two are needed\n"},
    CliCase{"DirectoryOfOneFileWithFrameCount", {"-i", "one", "-o", "out", "-n", "4", "-m", "lattix-v4"}, "input directory one holds 1 file(s), at least two are needed\n"},
    CliCase{"StemTakingTwoNumbers", {"-i", "in", "-o", "out", "-f", "%d_%d.png"}, "invalid output name pattern %d_%d, it must hold one integer conversion such as %08d\n"},
    CliCase{"StemTakingAString", {"-i", "in", "-o", "out", "-f", "%s.png"}, "invalid output name pattern %s, it must hold one integer conversion such as %08d\n"},
    CliCase{"StemTakingNoNumber", {"-i", "in", "-o", "out", "-f", "frame.png"}, "invalid output name pattern frame, it must hold one integer conversion such as %08d\n"},
    CliCase{"NameLongerThan255", {"-i", "in", "-o", "out", "-f", std::string(252, 'n') + "%d.png"}, "output name for frame 1 is longer than 255 characters\n"},
    // check 18: the model directory not found as given is taken beside the executable
    CliCase{"StreamModelFilesMissing", stream + std::vector<std::string>{"-m", "lattix-v4.6"}, "model files not found in model dir\n"},
    // check 19
    CliCase{"GpuBeyondTheDevices", two + std::vector<std::string>{"-m", "lattix-v4.6", "-g", "5"}, "invalid gpu device\n"},
    CliCase{"GpuBelowTheCpu", two + std::vector<std::string>{"-m", "lattix-v4.6", "-g", "-2"}, "invalid gpu device\n"},
    CliCase{"SecondGpuMissing", two + std::vector<std::string>{"-m", "lattix-v4.6", "-g", "0,1", "-j", "1:1,1:1"}, "invalid gpu device\n"},
    CliCase{"GpuBeyond32Bits", two + std::vector<std::string>{"-m", "lattix-v4.6", "-g", "4294967296"}, "invalid gpu device\n"},
    CliCase{"StreamGpuBeyondTheDevices", stream + std::vector<std::string>{"-m", "lattix-v4-test", "-g", "5"}, "invalid gpu device\n"}),
    [](const testing::TestParamInfo<CliCase>& info) { return std::string(info.param.name); });

// TEST_F shares the fixture but runs once and without a parameter, so GetParam must not be called
// here. UnknownLetter shows that -y brings the usage notice; status 0 in spite of it means that -l
// ended the reading first.
TEST_F(LattixCli, ListPrintsOneLinePerGpuAndStops)
{
    // later arguments are not read, bad ones included
    const RunResult r = run({"-l", "-y", "-i", "pipe"});
    EXPECT_EQ(r.status, 0);
    // ASSERT, since back() further down is undefined for an empty string.
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.compare(0, 3, "0: "), 0) << r.out;
    EXPECT_NE(r.out.find("llvmpipe"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
}

// Does not go through run, because run always adds LAVAPIPE_ENV and here no driver may be found.
TEST_F(LattixCli, ListWithoutAnyGpuPrintsNothing)
{
    std::vector<std::string> argv = {LATTIX_PATH, "-l"};
    RunOptions options;
    options.cwd = dir.root;
    // The Vulkan loader takes its driver manifests from this variable, so a file that does not
    // exist leaves it without a driver.
    options.env.push_back("VK_ICD_FILENAMES=/nonexistent.json");
    const RunResult r = run_process(argv, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

// Marks the lower bound of -g: -1 is let through, while GpuBelowTheCpu shows -2 refused.
TEST_F(LattixCli, CpuEntryIsAccepted)
{
    // -1 passes the GPU check; the missing model then stops the run
    const RunResult r = run(two + std::vector<std::string>{"-m", "lattix-v4.6", "-g", "-1"});
    EXPECT_EQ(r.status, 255);
    // Status 255 would fit a refusal by the GPU check as well, so the absence of its message is
    // what tells the two apart.
    EXPECT_EQ(r.err.find("invalid gpu device"), std::string::npos) << r.err;
}

} // namespace
