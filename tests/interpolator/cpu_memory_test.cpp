// lattix on the CPU entry with a frame that needs more memory than the
// process may take: a GIF of a few bytes that declares a huge picture, run
// under an address-space limit the test sets, so that the outcome does not
// depend on the machine's memory; frames beyond a memory cgroup's limit,
// refused rather than killed; the budget's share for each thread.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <algorithm>
#include <string>
#include <vector>

#include "cpu.h"

#include "address_space_limit.h"
#include "as_a_user.h"
#include "lattix_scratch_test.h"
#include "memory_cgroup.h"

namespace {

// A GIF whose logical screen is w x h and whose one image is a black pixel
// in its corner: 35 bytes that decode to w x h pixels.
std::vector<unsigned char> corner_gif(int w, int h)
{
    return {'G', 'I', 'F', '8', '9', 'a',
            (unsigned char)w, (unsigned char)(w >> 8), (unsigned char)h, (unsigned char)(h >> 8), // logical screen
            0x80, 0, 0, 0, 0, 0, 255, 255, 255,                                                 // 2 colours
            ',', 0, 0, 0, 0, 1, 0, 1, 0, 0,                                                     // 1 x 1 at the corner
            2, 2, 0x44, 0x01, 0,                                                                // LZW: clear, 0, end
            ';'};
}

const double MB = 1024.0 * 1024.0;

// The figures of a refusal of the CPU entry: false when the line is none.
bool refusal_figures(const std::string& line, int* w, int* h, double* need, double* available,
                     std::string* need_text = 0, std::string* available_text = 0)
{
    char need_chars[64], available_chars[64];
    if (sscanf(line.c_str(),
               "lattix interpolation of a %d x %d frame needs about %63s MB of memory, more than the %63s MB available",
               w, h, need_chars, available_chars)
        != 4)
        return false;
    *need = atof(need_chars);
    *available = atof(available_chars);
    if (need_text)
        *need_text = need_chars;
    if (available_text)
        *available_text = available_chars;
    return true;
}

class LattixCpuMemoryLimit : public LattixScratchTest
{
protected:
    // A pair of w x h frames in d2/, the directories one/ and out/, and the
    // options of a run here with a safety stop should a limit fail to hold.
    RunOptions write_pair(int w, int h)
    {
        dir.mkdir("d2");
        dir.mkdir("one");
        dir.mkdir("out");
        EXPECT_TRUE(write_frame_png("d2/0.png", random_frame(w, h, 1)));
        EXPECT_TRUE(write_frame_png("d2/1.png", random_frame(w, h, 2)));
        RunOptions options;
        options.cwd = dir.root;
        options.env.push_back(LAVAPIPE_ENV);
        options.env.push_back("LC_ALL=C");
        options.memory_limit_kb = 4096 * 1024;
        return options;
    }

    // The budget of a run with args (-g and -j) under an address-space
    // limit of 6 GB, as the refusal of a frame of 26000 x 26000 before its
    // files are read shows it (MB); run as a user runs it (as_a_user.h).
    double budget_under_6_gb(const std::vector<std::string>& args)
    {
        dir.write("g.gif", corner_gif(26000, 26000));
        std::vector<std::string> argv = {LATTIX_PATH, "-0", "g.gif", "-1", "g.gif", "-o", "g.png", "-m", model};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.cwd = dir.root;
        options.env = {LAVAPIPE_ENV, "LC_ALL=C"};
        options.unset = thread_variables();
        options.memory_limit_kb = 1024 * 1024;
        const RunResult r = run_process(as_a_user_under("--as=" + std::to_string(6ull << 30), argv), options);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> lines = messages(r.err);
        EXPECT_EQ(lines.size(), 2u) << r.err;
        int w = 0, h = 0;
        double need = 0, budget = -1;
        EXPECT_TRUE(!lines.empty() && refusal_figures(lines[0], &w, &h, &need, &budget)) << r.err;
        EXPECT_EQ(w, 26000);
        EXPECT_GT(need, 6144.0);
        return budget;
    }

    const std::string model = std::string(LATTIX_SOURCE_DIR) + "/models/lattix-v4-even-blend";
};

// 5600 x 5600 pairs: decoding both (the GIF decoder's buffers included)
// takes well under 1 GB of address space besides what lattix needs to
// start (some 0.7 GB on an 8-core machine; the CPU entry starts no driver
// threads), so they decode under a 4 GB limit; the CPU engine expects some
// 5 GB for that frame (about 170 bytes a pixel with the fixture model; more
// than 137 would do), more than the whole limit, so it is refused whatever
// the process uses by then.
TEST_F(LattixCpuMemoryLimit, FrameBeyondTheLimitIsRefusedAndNothingIsWritten)
{
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitizer runtime cannot start under an address-space limit";
    const std::string prlimit = prlimit_path();
    ASSERT_FALSE(prlimit.empty()) << "util-linux prlimit is needed";

    ASSERT_TRUE(write_lattix_fixture(dir.path("lattix-v4-fixture"), 4));
    dir.write("big0.gif", corner_gif(5600, 5600));
    dir.write("big1.gif", corner_gif(5600, 5600));

    RunOptions options;
    options.cwd = dir.root;
    options.env.push_back(LAVAPIPE_ENV);
    options.env.push_back("LC_ALL=C");
    options.memory_limit_kb = 1536 * 1024; // the frame itself would take 5 GB
    const RunResult r = run_process({prlimit, "--as=" + std::to_string(4ull << 30), "--", LATTIX_PATH, "-0", "big0.gif",
                                     "-1", "big1.gif", "-o", "big.png", "-m", "lattix-v4-fixture", "-s", "0.5", "-g",
                                     "-1", "-j", "1:1:1"},
                                    options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.memory_exceeded) << r.max_rss_kb << " KB";
    EXPECT_EQ(r.status, 0) << r.err;

    const std::vector<std::string> lines = messages(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    double need = 0, available = 0;
    const char* const refusal = "lattix interpolation of a 5600 x 5600 frame needs about %lf MB of memory, "
                                "more than the %lf MB available";
    EXPECT_EQ(sscanf(lines[0].c_str(), refusal, &need, &available), 2) << lines[0];
    EXPECT_GT(need, 4096.0);
    EXPECT_LT(available, 4096.0);
    EXPECT_EQ(lines[1], "interpolate big.png failed");
    EXPECT_FALSE(file_exists(dir.path("big.png")));
}

// Under a data limit of 200 MB and no address-space limit, a 1920 x 1080
// pair needs more than the run could ever give it (some 230 MB here): it
// is refused by the room below the data limit before its files are read,
// and nothing is written.
TEST_F(LattixCpuMemoryLimit, PairBeyondADataLimitIsRefusedBeforeItsFilesAreRead)
{
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitizer runtime cannot start under a data limit";
    ASSERT_FALSE(prlimit_path().empty()) << "util-linux prlimit is needed";
    ASSERT_FALSE(taskset_path().empty()) << "util-linux taskset is needed";

    RunOptions options = write_pair(1920, 1080);
    options.unset = thread_variables();
    const RunResult r = run_process(as_a_user_under("--data=" + std::to_string(200ull << 20),
                                                    {LATTIX_PATH, "-0", "d2/0.png", "-1", "d2/1.png", "-o",
                                                     "out/r.png", "-g", "-1", "-m", model}),
                                    options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = messages(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    int w = 0, h = 0;
    double need = 0, available = 0;
    EXPECT_TRUE(refusal_figures(lines[0], &w, &h, &need, &available)) << lines[0];
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    EXPECT_GT(need, available);
    EXPECT_LT(available, 200.0);
    EXPECT_EQ(lines[1], "interpolate out/r.png failed");
    EXPECT_TRUE(dir.entries("out").empty());
}

// Each run that a memory cgroup used to end, in a cgroup of that
// limit: refused with messages where it cannot fit, the frames that fit
// written, and nothing killed.
struct CgroupCase
{
    const char* name;
    void (*prepare)(const ScratchDir& dir);
    std::vector<std::string> args; // before -m
    double limit;                  // MB
    int status;
    size_t written;  // in out/
    size_t refused;  // frames refused for memory
    std::vector<std::string> other_lines;
};

void PrintTo(const CgroupCase& c, std::ostream* os)
{
    *os << c.name;
}

// the 70 bytes of a BMP whose header declares 26000 x 27000 pixels
std::vector<unsigned char> tiny_bmp()
{
    return {'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 0x90, 0x65, 0, 0, 0x88, 0x96, 0xff, 0xff,
            1, 0, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x13, 0x0b, 0, 0, 0x13, 0x0b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

bool write_png(const ScratchDir& dir, const std::string& name, const Frame& frame)
{
    return wic_encode_image(dir.wide(name), frame.w, frame.h, 3, frame.pixels.data()) == 1;
}

void tiny_bmp_alone(const ScratchDir& dir)
{
    dir.write("tiny.bmp", tiny_bmp());
    EXPECT_TRUE(write_png(dir, "frame0.png", random_frame(64, 48, 1)));
}

void tiny_bmp_in_a_directory(const ScratchDir& dir)
{
    dir.mkdir("seq");
    for (int i : {0, 1, 3, 4})
        EXPECT_TRUE(write_png(dir, "seq/" + std::to_string(i) + ".png", random_frame(64, 48, i)));
    dir.write("seq/2.bmp", tiny_bmp());
}

void gif_pair(const ScratchDir& dir)
{
    dir.write("g.gif", corner_gif(16000, 16000));
}

void black_pair(const ScratchDir& dir)
{
    dir.mkdir("big");
    const Frame black = {6000, 6000, std::vector<unsigned char>((size_t)6000 * 6000 * 3, 0)};
    EXPECT_TRUE(write_png(dir, "big/0.png", black));
    EXPECT_TRUE(write_png(dir, "big/1.png", black));
}

void control_table(const ScratchDir& dir)
{
    dir.write("t.txt", {'0', ' ', '0', '.', '5', '\n'});
}

class LattixCgroupLimit : public LattixScratchTest, public ::testing::WithParamInterface<CgroupCase>
{
};

// The tiny BMP touched 2.1 GB before it failed to decode; the GIF 16000 x
// 16000 some 3 GB; each copy of a 6000 x 6000 pair some 230 MB (the second
// picture decoded beside the first) and its interpolation 4 GB, so that
// 150 MB holds none and 500 MB the copies (a pair of 16000 x
// 16000 at 1000 and 2000 MB, at a size that runs in a few seconds); the
// stream's pool of 4K frames some 300 MB. A pool of frames of 256 MB (eleven
// slots and the copy of frame 0) is half a frame beyond 3008 MB beside some
// 60 MB that the run holds by then: filled, it would end the run.
TEST_P(LattixCgroupLimit, RefusedWhereItCannotFitAndNeverKilled)
{
    const CgroupCase& c = GetParam();
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitizer's own memory would not fit the limit";
    MemoryCgroup group;
    if (!group.made())
        GTEST_SKIP() << "no memory cgroup can be made here (root and a memory controller are needed)";
    ASSERT_TRUE(group.set_limit((unsigned long long)(c.limit * MB)));

    dir.mkdir("out");
    c.prepare(dir);
    std::vector<std::string> argv = {LATTIX_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"-m", std::string(LATTIX_SOURCE_DIR) + "/models/lattix-v4-even-blend"});
    RunOptions options;
    options.cwd = dir.root;
    options.env.push_back(LAVAPIPE_ENV);
    options.env.push_back("LC_ALL=C");
    options.memory_limit_kb = (long)(c.limit * 1024) + 64 * 1024;
    const RunResult r = run_process(group.wrap(argv), options);

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.memory_exceeded);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(dir.entries("out").size(), c.written) << r.err;

    // a refusal and its "interpolate ... failed" for each frame refused, then
    // the other lines
    std::vector<std::string> lines = messages(r.err);
    std::vector<std::string> others;
    size_t refused = 0;
    for (size_t i = 0; i < lines.size(); i++)
    {
        int w = 0, h = 0;
        double need = 0, available = 0;
        if (refusal_figures(lines[i], &w, &h, &need, &available))
        {
            refused++;
            EXPECT_GT(need, available) << lines[i];
            EXPECT_LT(available, c.limit) << lines[i];
            ASSERT_LT(i + 1, lines.size());
            EXPECT_EQ(lines[++i].compare(0, 12, "interpolate "), 0) << lines[i];
        }
        else
        {
            others.push_back(lines[i]);
        }
    }
    EXPECT_EQ(refused, c.refused) << r.err;
    EXPECT_EQ(others, c.other_lines) << r.err;
}

std::vector<std::string> repeated(const std::string& line, size_t n)
{
    return std::vector<std::string>(n, line);
}

INSTANTIATE_TEST_SUITE_P(Cases, LattixCgroupLimit, ::testing::Values(
    CgroupCase{"TinyBmpAlone", tiny_bmp_alone,
               {"-0", "tiny.bmp", "-1", "frame0.png", "-o", "out/t.png", "-g", "-1"}, 1000, 0, 0, 0,
               {"decode image tiny.bmp failed"}},
    // three frames of eight take the BMP
    CgroupCase{"TinyBmpBetweenGoodFrames", tiny_bmp_in_a_directory,
               {"-i", "seq", "-o", "out", "-n", "8", "-j", "2:1:2", "-g", "-1"}, 1000, 0, 5, 0,
               repeated("decode image seq/2.bmp failed", 3)},
    CgroupCase{"GifDeclaringAHugePicture", gif_pair,
               {"-0", "g.gif", "-1", "g.gif", "-o", "out/g.png", "-g", "-1"}, 900, 0, 0, 1, {}},
    CgroupCase{"PairThatNoFrameFits", black_pair,
               {"-i", "big", "-o", "out", "-g", "-1"}, 150, 0, 0, 4, {}},
    CgroupCase{"PairWhoseCopiesFit", black_pair,
               {"-i", "big", "-o", "out", "-g", "-1"}, 500, 0, 3, 1, {}},
    CgroupCase{"StreamPoolBeyondTheLimit", control_table,
               {"-i", "pipe", "-o", "pipe", "-W", "3840", "-H", "2160", "-T", "t.txt", "-g", "-1"}, 250, 255, 0, 0,
               {"allocate stream frame pool failed"}},
    CgroupCase{"StreamPoolOneFrameBeyondTheLimit", control_table,
               {"-i", "pipe", "-o", "pipe", "-W", "16384", "-H", "5461", "-T", "t.txt", "-g", "-1", "-j", "1:1:1"},
               3008, 255, 0, 0, {"allocate stream frame pool failed"}}),
    [](const ::testing::TestParamInfo<CgroupCase>& info) { return std::string(info.param.name); });

// Under an address-space limit that leaves the run's budget 100 MB (found
// from its budget under 6 GB, which differs by what the limits differ), the
// frames of a 1920 x 1080 pair resampled to four that only copy an input
// (some 30 MB each) are written, and the interpolation (some 230 MB)
// refused with figures that show they differ.
TEST_F(LattixCpuMemoryLimit, CopiesAreWrittenAndTheRefusalFiguresDiffer)
{
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitizer runtime cannot start under an address-space limit";
    ASSERT_FALSE(prlimit_path().empty()) << "util-linux prlimit is needed";
    ASSERT_FALSE(taskset_path().empty()) << "util-linux taskset is needed";
    RunOptions options = write_pair(1920, 1080);
    options.unset = thread_variables();

    const double budget = budget_under_6_gb({"-g", "-1"});
    ASSERT_GT(budget, 1024.0);
    const unsigned long long limit = (6ull << 30) - (unsigned long long)((budget - 100) * MB);
    const RunResult r = run_process(
        as_a_user_under("--as=" + std::to_string(limit), {LATTIX_PATH, "-i", "d2", "-o", "out", "-g", "-1", "-m", model}),
        options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    size_t refused = 0;
    for (const std::string& line : messages(r.err))
    {
        int w = 0, h = 0;
        double need = 0, available = 0;
        std::string need_text, available_text;
        if (!refusal_figures(line, &w, &h, &need, &available, &need_text, &available_text))
        {
            EXPECT_EQ(line.compare(0, 12, "interpolate "), 0) << line;
            continue;
        }
        refused++;
        EXPECT_NE(need_text, available_text) << line;
        EXPECT_GT(need, available) << line;
    }
    EXPECT_GE(refused, 1u) << r.err;
    EXPECT_EQ(dir.entries("out").size() + refused, 4u) << r.err;
    EXPECT_GE(dir.entries("out").size(), 2u) << r.err;
}

// A run whose budget sets aside more threads than the run of one CPU entry
// with a thread of each kind: the threads more, as this machine's CPU count
// (ncnn's, which caps the savers and a CPU entry's workers) makes them.
struct ShareCase
{
    const char* name;
    std::vector<std::string> args; // -g and -j
    int (*threads_more)(int cpus);
};

std::ostream& operator<<(std::ostream& os, const ShareCase& c)
{
    return os << c.name;
}

class BudgetShare : public LattixCpuMemoryLimit, public testing::WithParamInterface<ShareCase>
{
};

// The budget sets aside each thread's stack and guard page before the
// threads start, a CPU entry's workers among them, whose team for loading
// runs already and whose team for its calls is still to start. The heap
// arena still to come (with one worker, none has allocated) is set aside
// as much as it takes once made.
TEST_P(BudgetShare, LeavesEachThreadItsStack)
{
    const ShareCase& c = GetParam();
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitizer runtime cannot start under an address-space limit";
    ASSERT_FALSE(prlimit_path().empty()) << "util-linux prlimit is needed";
    ASSERT_FALSE(taskset_path().empty()) << "util-linux taskset is needed";
    const double one_of_each = budget_under_6_gb({"-g", "-1", "-j", "1:1:1"});
    const double more = budget_under_6_gb(c.args);
    const int threads = c.threads_more(std::max(ncnn::get_cpu_count(), 1));
    EXPECT_NEAR(one_of_each - more, threads * (double)USER_THREAD_BYTES / MB, 2.0)
        << one_of_each << " MB, " << more << " MB with " << threads << " threads more";
}

INSTANTIATE_TEST_SUITE_P(Runs, BudgetShare, testing::Values(
    ShareCase{"TwoMoreCpuEntries", {"-g", "-1,-1,-1", "-j", "1:1,1,1:1"}, [](int) { return 2; }},
    ShareCase{"MoreSavers", {"-g", "-1", "-j", "1:1:4"}, [](int cpus) { return std::min(4, cpus) - 1; }},
    // the members of its team for loading and of its team for calls
    ShareCase{"WorkersOfTheCpuEntry", {"-g", "-1", "-j", "1:4:1"}, [](int cpus) { return 2 * (std::min(4, cpus) - 1); }}),
    [](const testing::TestParamInfo<ShareCase>& info) { return std::string(info.param.name); });

// A run of the pair under a cgroup limit: how far above what one call took,
// at least how much, and the run's -g and -j.
struct CgroupRun
{
    double above_one_call; // MB
    double at_least;       // MB
    std::vector<std::string> args;
};

// Two 3840 x 2160 frames resampled to eight in a memory cgroup that holds
// one CPU call and its frames but not two calls: the run's calls take turns,
// so every frame is written, none is refused and nothing is killed. With
// one and two CPU entries, the limit is 1.3 GB, or more where one call of
// this machine's kernels takes more, found by a first run of a single call
// in the group without a limit. With many loaders and savers it is what one
// call took and 200 MB: every frame reserves what its decoding takes before
// it starts, so that loaders that start together cannot take the room of
// the call they feed.
TEST_F(LattixCpuMemoryLimit, CallsTakeTurnsUnderACgroupLimitThatHoldsOne)
{
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitizer's own memory would not fit the limit";
    MemoryCgroup group;
    if (!group.made())
        GTEST_SKIP() << "no memory cgroup can be made here (root and a memory controller are needed)";

    const RunOptions options = write_pair(3840, 2160);

    // one call, for the peak of a call and its frames on this machine
    RunResult r = run_process(group.wrap({LATTIX_PATH, "-i", "d2", "-o", "one", "-n", "3", "-g", "-1", "-j", "1:1:1",
                                          "-m", model}),
                              options);
    ASSERT_EQ(r.status, 0) << r.err;
    const double single = (double)group.peak();
    ASSERT_GT(single, 0.0);

    const CgroupRun runs[] = {
        {400, 1300, {"-g", "-1"}},
        {400, 1300, {"-g", "-1,-1"}},
        {200, 0, {"-g", "-1", "-j", "8:2:8"}},
        {200, 0, {"-g", "-1", "-j", "4:2:4"}},
        {200, 0, {"-g", "-1,-1", "-j", "4:2,2:4"}},
    };
    for (size_t i = 0; i < sizeof(runs) / sizeof(runs[0]); i++)
    {
        const CgroupRun& run = runs[i];
        const double limit = std::max(run.at_least * MB, single + run.above_one_call * MB);
        ASSERT_TRUE(group.set_limit((unsigned long long)limit));
        const std::string out = "out" + std::to_string(i);
        dir.mkdir(out);
        std::vector<std::string> argv = {LATTIX_PATH, "-i", "d2", "-o", out, "-n", "8", "-m", model};
        argv.insert(argv.end(), run.args.begin(), run.args.end());
        const std::string name = ::testing::PrintToString(run.args) + " limit " + std::to_string(limit / MB)
                                 + " MB, one call " + std::to_string(single / MB) + " MB";

        r = run_process(group.wrap(argv), options);
        EXPECT_EQ(r.signal, 0) << name;
        EXPECT_FALSE(r.memory_exceeded) << name;
        EXPECT_EQ(r.status, 0) << name << r.err;
        EXPECT_EQ(messages(r.err), std::vector<std::string>{}) << name;
        EXPECT_EQ(dir.entries(out).size(), 8u) << name;
    }
}

// A pair under an address-space limit of what one call took here and a
// little more, on two CPU entries with more threads than the default:
// each frame is either made or refused before its call, never failed inside
// one, and nothing is killed.
TEST_F(LattixCpuMemoryLimit, NoCallFailsInsideUnderAnAddressSpaceLimit)
{
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitizer runtime cannot start under an address-space limit";
    const std::string prlimit = prlimit_path();
    ASSERT_FALSE(prlimit.empty()) << "util-linux prlimit is needed";

    const RunOptions options = write_pair(1920, 1080);
    // one call, under a limit far above it, for its address space here
    RunResult r = run_process({prlimit, "--as=" + std::to_string(64ull << 30), "--", LATTIX_PATH, "-i", "d2", "-o",
                               "one", "-n", "3", "-g", "-1", "-j", "1:1:1", "-m", model},
                              options);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GT(r.max_vm_kb, 0);

    // room for the threads that the second run starts beyond the first's,
    // less than for a second call
    const unsigned long long limit = ((unsigned long long)r.max_vm_kb + 384 * 1024) * 1024;
    r = run_process({prlimit, "--as=" + std::to_string(limit), "--", LATTIX_PATH, "-i", "d2", "-o", "out", "-n", "12",
                     "-g", "-1,-1", "-j", "2:2,2:3", "-m", model},
                    options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    size_t refused = 0;
    for (const std::string& line : messages(r.err))
    {
        if (line.find(" needs about ") != std::string::npos)
            refused++;
        else
            EXPECT_EQ(line.compare(0, 12, "interpolate "), 0) << line;
    }
    EXPECT_EQ(dir.entries("out").size() + refused, 12u) << r.err;
    // not all refused: calls ran under the limit (frames 1 and 12 are copies)
    EXPECT_GT(dir.entries("out").size(), 2u) << r.err;
}

} // namespace
