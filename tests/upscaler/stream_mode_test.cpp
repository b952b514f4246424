// orvex in stream mode, end to end on the GPU with a nearest-neighbour x2
// model: raw frames in, upscaled frames out in input order.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include "fixtures.h"
#include "scratch_test.h"
#include "run_process.h"

class OrvexStreamMode : public OrvexScratchTest
{
protected:
    // Puts the pipe options before args; run_orvex puts the model options before both. A test can
    // therefore give a later -s that takes the place of the fixture's -s 2. A nonzero stdout_limit
    // is for the test that closes the output early.
    RunResult run(const std::vector<std::string>& args, const std::string& input, size_t stdout_limit = 0)
    {
        std::vector<std::string> argv = {"-i", "pipe", "-o", "pipe"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.stdin_data = input;
        options.stdout_limit = stdout_limit;
        return run_orvex(argv, options);
    }
};

// Progress lines count from 1, whereas the failure messages checked below number frames from 0.
static std::vector<std::string> frame_lines(int count)
{
    std::vector<std::string> lines;
    for (int i = 1; i <= count; i++)
        lines.push_back("frame=" + std::to_string(i));
    return lines;
}

// One row of the table: jobs and gpus are passed as they stand to -j and -g, and rounds to -R.
struct StreamCase
{
    const char* name;
    int w, h, frames, rounds;
    const char* jobs;
    const char* gpus;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
static void PrintTo(const StreamCase& c, std::ostream* os)
{
    *os << c.name;
}

class OrvexStreamFrames : public OrvexStreamMode, public testing::WithParamInterface<StreamCase>
{
};

TEST_P(OrvexStreamFrames, ComeOutInInputOrder)
{
    const StreamCase& c = GetParam();
    std::string input, want;
    int factor = 1;
    // Each round applies the x2 model once more: two rounds give factor 4, so a 12 x 12 frame
    // comes out as 48 x 48.
    for (int r = 0; r < c.rounds; r++)
        factor *= 2;
    for (int n = 0; n < c.frames; n++)
    {
        // The frame number is the seed, so frames differ and a swapped pair shows up in the
        // comparison.
        const Image frame = make_pattern(c.w, c.h, 3, n);
        input += frame_bytes(frame);
        want += frame_bytes(upscale_nearest(frame, factor));
    }

    RunResult r = run({"-W", std::to_string(c.w), "-H", std::to_string(c.h), "-R", std::to_string(c.rounds), "-j", c.jobs,
                       "-g", c.gpus},
                      input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(messages(r.err), frame_lines(c.frames));
    // Must stop the test on a mismatch: compare throws when its offset lies beyond the end of a
    // short output.
    ASSERT_EQ(r.out.size(), want.size());
    for (int n = 0; n < c.frames; n++)
    {
        // All frames have the same size, so the division is exact: 16 x 12 at factor 2 gives 32 *
        // 24 * 3 = 2304 bytes a frame.
        const size_t bytes = want.size() / c.frames;
        EXPECT_TRUE(r.out.compare(n * bytes, bytes, want, n * bytes, bytes) == 0) << "frame " << n;
    }
}

// The last row names device 0 twice, with one processing thread for the first entry and two for
// the second, so order must also hold across engines.
static const StreamCase stream_cases[] = {
    {"three_threads_one_round", 16, 12, 14, 1, "1:3:2", "0"},
    {"two_rounds", 12, 12, 3, 2, "1:2:2", "0"},
    {"two_engines", 16, 16, 8, 1, "1:1,2:1", "0,0"},
};

INSTANTIATE_TEST_SUITE_P(Table, OrvexStreamFrames, testing::ValuesIn(stream_cases),
                         [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// More processing threads than the queue holds all wait for frames when the
// input ends; their end Tasks must reach every one of them.
TEST_F(OrvexStreamMode, ManyProcessingThreadsEndTheRun)
{
    std::string input, want;
    for (int n = 0; n < 3; n++)
    {
        const Image frame = make_pattern(8, 8, 3, n);
        input += frame_bytes(frame);
        want += frame_bytes(upscale_nearest(frame, 2));
    }

    // With three frames, at least 45 of 48 threads, or 197 of 200, never get one and see only the
    // end of the input.
    for (const char* jobs : {"1:48:1", "1:200:1"})
    {
        // Whether a waiting thread misses its end depends on timing, so each count is run several
        // times.
        for (int run_number = 0; run_number < 4; run_number++)
        {
            SCOPED_TRACE(std::string(jobs) + " run " + std::to_string(run_number));
            std::vector<std::string> argv = {"-i", "pipe", "-o", "pipe", "-W", "8", "-H", "8", "-j", jobs};
            RunOptions options;
            options.stdin_data = input;
            options.timeout_seconds = 60;
            RunResult r = run_orvex(argv, options);
            // Leaves the test at the first hang, instead of waiting up to 60 seconds again for
            // each remaining run.
            ASSERT_FALSE(r.timed_out);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(messages(r.err), frame_lines(3));
            EXPECT_TRUE(r.out == want);
        }
    }
}

// The x2 model run with -s 4: the engine says what to check and each frame
// ends the stream with its own message; nothing is written.
TEST_F(OrvexStreamMode, ModelFactorOtherThanScaleEndsWithFailure)
{
    const std::string input = frame_bytes(make_pattern(16, 16, 3, 0));
    RunResult r = run({"-W", "16", "-H", "16", "-s", "4", "-j", "1:1:1"}, input);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = messages(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    // The 21 characters are the length of the prefix. Only it and the advice at the end are
    // compared, which leaves the text between them free.
    EXPECT_EQ(lines[0].compare(0, 21, "orvex network output "), 0) << lines[0];
    EXPECT_NE(lines[0].find("at scale 4; check that the model upscales by the -s factor"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "process frame 0 failed, aborting");
}

// Input that ends before any frame begins is a normal end, unlike one that ends inside a frame.
TEST_F(OrvexStreamMode, EmptyInput)
{
    RunResult r = run({"-W", "16", "-H", "16"}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(messages(r.err).empty()) << r.err;
}

TEST_F(OrvexStreamMode, PartialFrameEndsWithFailure)
{
    // 2.5 frames of 4 x 4
    std::string input = frame_bytes(make_pattern(4, 4, 3, 0)) + frame_bytes(make_pattern(4, 4, 3, 1));
    // A 4 x 4 frame has 4 * 4 * 3 = 48 bytes, so 24 bytes are half of the third.
    input += frame_bytes(make_pattern(4, 4, 3, 2)).substr(0, 24);

    RunResult r = run({"-W", "4", "-H", "4"}, input);
    EXPECT_EQ(r.status, 255);
    std::vector<std::string> lines = messages(r.err);
    ASSERT_EQ(lines.size(), 3u) << r.err;
    EXPECT_EQ(lines[0], "partial frame in input stream (24 of 48 bytes), aborting");
    // The two whole frames are still processed and written after the partial one is reported; only
    // the status tells of the failure.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), frame_lines(2));
    EXPECT_EQ(r.out.size(), 2u * 8 * 8 * 3); // the two whole frames
}

TEST_F(OrvexStreamMode, ClosedOutputPipe)
{
    // each output frame (128 x 128 x 3) is larger than a pipe's buffer, so the
    // writer meets the closed pipe within a frame or two of the close
    const int frames = 10;
    std::string input;
    for (int n = 0; n < frames; n++)
        input += frame_bytes(make_pattern(64, 64, 3, n));

    // The limit of 1000 bytes is far below one output frame of 128 * 128 * 3 = 49152 bytes, so the
    // output closes inside the first.
    RunResult r = run({"-W", "64", "-H", "64"}, input, 1000);
    EXPECT_EQ(r.status, 255);

    std::vector<std::string> lines = messages(r.err);
    size_t failures = 0, frame_lines_after = 0;
    bool failed = false;
    // How many frames are reported before the failure depends on timing, so that number is not
    // checked. What must hold is one failure message and no frame line after it.
    for (const std::string& line : lines)
    {
        if (line == "write to output pipe failed, aborting")
        {
            failures++;
            failed = true;
        }
        else if (line.compare(0, 6, "frame=") == 0)
        {
            frame_lines_after += failed ? 1 : 0;
        }
        else
        {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    EXPECT_EQ(failures, 1u) << r.err;
    EXPECT_EQ(frame_lines_after, 0u) << r.err;
}

TEST_F(OrvexStreamMode, OutputTooLargeToAllocateEndsWithFailure)
{
    // Two frames show that the failure is reported for each. One output would need 3.2M * 3.2M * 3
    // bytes, some 31 TB.
    const std::string input = frame_bytes(make_pattern(16, 16, 3, 0)) + frame_bytes(make_pattern(16, 16, 3, 1));

    // -s 200000: the first round's output of 3.2M x 3.2M cannot be made
    std::vector<std::string> argv = {ORVEX_PATH, "-i", "pipe", "-o", "pipe", "-m", "models", "-n", "nn-x2", "-s", "200000",
                                     "-W", "16", "-H", "16", "-j", "1:1:1"};
    RunOptions options;
    options.cwd = dir;
    options.env.push_back(LAVAPIPE_ENV);
    options.stdin_data = input;
    RunResult r = run_process(argv, options);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(messages(r.err), std::vector<std::string>({"allocate output frame 0 failed, aborting",
                                                         "allocate output frame 1 failed, aborting"}));
}

// Debian's ffmpeg as the real producer and consumer of raw frames.
TEST_F(OrvexStreamMode, FfmpegProducerAndConsumer)
{
    if (system("command -v ffmpeg > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg not installed";

    // The test source draws the same frames on every run, so the copy saved in in.raw equals what
    // the second run pipes into orvex.
    const std::string source = "ffmpeg -v error -f lavfi -i testsrc=size=32x24:rate=5 -frames:v 6 -f rawvideo -pix_fmt bgr24";
    const std::string script = "cd '" + dir + "' && " + source + " -y in.raw && " + source + " - | "
                               + "'" + ORVEX_PATH + "' -i pipe -o pipe -W 32 -H 24 -s 2 -m models -n nn-x2 -j 1:2:1 2> orvex.err | "
                               + "ffmpeg -v error -f rawvideo -pix_fmt bgr24 -s 64x48 -i - -y out%02d.png; "
                               + "echo \"${PIPESTATUS[@]}\" > status";
    const std::string script_path = dir + "/pipeline.sh";
    write_file(script_path, script + "\n");
    // PIPESTATUS is a bash array, hence bash rather than the shell of system(). The script ends
    // with echo, so its own status says nothing of the pipeline; the status file does.
    ASSERT_EQ(system(("bash '" + script_path + "'").c_str()), 0);

    EXPECT_EQ(read_file(dir + "/status"), "0 0 0\n");
    EXPECT_EQ(messages(read_file(dir + "/orvex.err")), frame_lines(6));

    const std::string in = read_file(dir + "/in.raw");
    ASSERT_EQ(in.size(), 6u * 32 * 24 * 3);
    for (int n = 0; n < 6; n++)
    {
        Image frame;
        frame.w = 32;
        frame.h = 24;
        frame.c = 3;
        frame.px.assign(in.begin() + n * 32 * 24 * 3, in.begin() + (n + 1) * 32 * 24 * 3);

        char name[32];
        // ffmpeg numbers its image files from 1, so frame 0 is in out01.png.
        snprintf(name, sizeof(name), "/out%02d.png", n + 1);
        const Image got = read_image(dir + name);
        const Image want = upscale_nearest(frame, 2);
        // A missing or unreadable file gives an empty image, whose width of 0 stops the test here.
        ASSERT_EQ(got.w, 64) << name;
        ASSERT_EQ(got.h, 48) << name;
        EXPECT_TRUE(got.px == want.px) << name;
    }
}
