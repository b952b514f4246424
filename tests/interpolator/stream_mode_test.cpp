// lattix in stream mode, end to end on lavapipe with the generation-4
// fixture model: one frame per control-table row, in row order, against the
// host reference; the reader's and the writer's failures with their
// messages and exit status; ffmpeg as the real producer and consumer.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lattix_scratch_test.h"

namespace {

// Runs the lattix program as a child process with raw frames on its standard input, and compares
// what it writes with frames computed in the test process. A test makes random pictures with
// make_frames, describes the wanted outputs as a control table, and passes both to run. It then
// checks exit status, messages and bytes, where expected works out each row's picture from the
// same frames the child was fed. Failures of reader, engine and writer are provoked through the
// table, the input, the model or an output that is closed early.
const int W = 20, H = 12;
const size_t FRAME_BYTES = (size_t)W * H * 3;
// Largest difference per byte allowed for an interpolated frame; rows at time step 0 or 1 get no
// allowance.
const int TOLERANCE = 3;

struct Row
{
    // Pair p is frames p and p + 1; a negative pair is the last frame with frame 0.
    int pair;
    float timestep;
};

class LattixStreamMode : public LattixScratchTest
{
protected:
    // The model goes into the scratch directory because run names it, like the table, by a
    // relative path.
    void SetUp() override
    {
        ASSERT_TRUE(write_lattix_fixture(dir.path("lattix-v4-fixture"), 4));
    }

    // Fills frames and input with the same pictures, replacing those of an earlier call, so one
    // test can run several inputs in turn.
    void make_frames(int count)
    {
        frames.clear();
        input.clear();
        for (int i = 0; i < count; i++)
        {
            // The seed depends on the index alone: frame i has the same content whatever the
            // count, and neighbours have different seeds, so a frame taken from the wrong place
            // shows up in the comparison.
            frames.push_back(random_frame(W, H, 100 + i));
            input.append(frames.back().pixels.begin(), frames.back().pixels.end());
        }
    }

    // Writes the table anew for each run and appends args after the fixed options. A stdout_limit
    // of 0 reads the whole output; another value stops reading after that many bytes.
    RunResult run(const std::string& table, const std::string& stdin_data, const std::vector<std::string>& args = {},
                  size_t stdout_limit = 0)
    {
        dir.write("rows.txt", std::vector<unsigned char>(table.begin(), table.end()));
        std::vector<std::string> argv = {"-i", "pipe", "-o", "pipe", "-W", std::to_string(W), "-H", std::to_string(H),
                                         "-T", "rows.txt", "-m", "lattix-v4-fixture"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.stdin_data = stdin_data;
        options.stdout_limit = stdout_limit;
        return run_lattix(argv, options);
    }

    // For a negative pair the last frame comes first: with 5 frames, -1 goes from frame 4 to frame
    // 0. Other pairs need pair + 1 to be a valid index into frames, so tests pass only rows that
    // the input can serve.
    Frame expected(const Row& row) const
    {
        const Frame& a = row.pair >= 0 ? frames[row.pair] : frames.back();
        const Frame& b = row.pair >= 0 ? frames[row.pair + 1] : frames.front();
        return lattix_reference({4, false, false, 32}, a, b, row.timestep);
    }

    // Checks the frames written against the rows, in row order.
    void expect_output(const std::string& out, const std::vector<Row>& rows)
    {
        // The slices below rely on this size. A failed ASSERT leaves only this helper, and the
        // calling test goes on.
        ASSERT_EQ(out.size(), rows.size() * FRAME_BYTES);
        for (size_t j = 0; j < rows.size(); j++)
        {
            Frame got = {W, H, std::vector<unsigned char>(out.begin() + j * FRAME_BYTES, out.begin() + (j + 1) * FRAME_BYTES)};
            // At the ends of the time range the output must equal an input frame byte for byte.
            const int tolerance = rows[j].timestep == 0.f || rows[j].timestep == 1.f ? 0 : TOLERANCE;
            EXPECT_LE(max_byte_difference(got, expected(rows[j])), tolerance) << "row " << j;
        }
    }

    // expected reads frames while the child reads input, so a test that changes one without the
    // other compares against the wrong pictures.
    std::vector<Frame> frames;
    std::string input;
};

// The program's progress lines, which count from 1, while its messages number the table's rows
// from 0.
std::vector<std::string> frame_lines(int count)
{
    std::vector<std::string> lines;
    for (int i = 1; i <= count; i++)
        lines.push_back("frame=" + std::to_string(i));
    return lines;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The reader reports its failure while earlier rows are still being written,
// so only the writer's closing line has a fixed place: the last.
void expect_lines_then_last(std::vector<std::string> got, std::vector<std::string> want, const std::string& last)
{
    // back and pop_back need at least one line.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), last);
    got.pop_back();
    // Sorting both sides drops the order but still catches a missing, extra or repeated line.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

TEST_F(LattixStreamMode, OneFramePerRowInRowOrder)
{
    make_frames(4);
    const RunResult r = run("0 0.5\n1 0.5\n2 0.5\n", input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(messages(r.err), frame_lines(3));
    expect_output(r.out, {{0, 0.5f}, {1, 0.5f}, {2, 0.5f}});
}

TEST_F(LattixStreamMode, RowsReuseResidentFramesAtAnyTimeStep)
{
    make_frames(3);
    // Pair 0 serves four rows in a row, and the time step may fall again within pair 1. With three
    // processing threads the frames may be finished out of order, yet they must leave in row
    // order.
    const std::vector<Row> rows = {{0, 0.f}, {0, 0.25f}, {0, 0.75f}, {0, 1.f}, {1, 0.5f}, {1, 0.1f}};
    const RunResult r = run("0 0\n0 0.25\n0 0.75\n0 1\n1 0.5\n1 0.1\n", input, {"-j", "1:3:1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(messages(r.err), frame_lines(6));
    expect_output(r.out, rows);
}

TEST_F(LattixStreamMode, LastFrameWithFrameZero)
{
    make_frames(5);
    // The last frame is known only once the input has been read to its end.
    const RunResult r = run("-1 0.5\n", input);
    EXPECT_EQ(r.status, 0) << r.err;
    expect_output(r.out, {{-1, 0.5f}});

    // one frame: interpolated with its own copy
    make_frames(1);
    const RunResult one = run("-1 0.3\n", input);
    EXPECT_EQ(one.status, 0) << one.err;
    expect_output(one.out, {{-1, 0.3f}});
}

TEST_F(LattixStreamMode, ManyThreadsAndGpuEntriesKeepRowOrder)
{
    // 24 frames make 23 pairs, spread over five processing threads in two entries on the same GPU.
    make_frames(24);
    std::string table;
    std::vector<Row> rows;
    for (int p = 0; p < 23; p++)
    {
        rows.push_back({p, 0.5f});
        table += std::to_string(p) + " 0.5\n";
    }
    const RunResult r = run(table, input, {"-g", "0,0", "-j", "1:3,2:1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(messages(r.err), frame_lines(23));
    expect_output(r.out, rows);
}

TEST_F(LattixStreamMode, LongBackwardRowWithinThePoolIsResident)
{
    // capacity is 2 threads + 10: frames 0..12 fit after reading through 12
    make_frames(13);
    // Row 1 goes back nine pairs, to frames 2 and 3, within the reach of ten that the default
    // threads give.
    const RunResult r = run("11 0.5\n2 0.5\n", input);
    EXPECT_EQ(r.status, 0) << r.err;
    expect_output(r.out, {{11, 0.5f}, {2, 0.5f}});
}

// How far back a row may reach: both frames of its pair among the last R
// read, R being 10 plus the processing threads (one for a CPU entry,
// whatever -j says), so at most R - 2 pairs below the highest pair before.
TEST_F(LattixStreamMode, BackwardReachIsTheKeptFramesLessTwo)
{
    const struct
    {
        std::vector<std::string> args;
        int reach; // R - 2
    } setups[] = {
        {{}, 10},                          // two threads on the default GPU
        {{"-j", "1:3:1"}, 11},
        {{"-g", "-1", "-j", "1:6:1"}, 9},  // the CPU entry has one thread
    };
    make_frames(16);
    for (const auto& setup : setups)
    {
        for (int back : {setup.reach, setup.reach + 1})
        {
            // Pair 14 needs frames 14 and 15, the last of the 16. With R = 12, frames 4 to 15 are
            // kept: back 10 gives pair 4, whose frames 4 and 5 are both there, while back 11 gives
            // pair 3, whose frame 3 is gone.
            const int p = 14 - back;
            const RunResult r = run("14 0.5\n" + std::to_string(p) + " 0.5\n", input, setup.args);
            if (back == setup.reach)
            {
                EXPECT_EQ(r.status, 0) << "back " << back << "\n" << r.err;
                expect_output(r.out, {{14, 0.5f}, {p, 0.5f}});
            }
            else
            {
                EXPECT_EQ(r.status, 255) << "back " << back;
                EXPECT_NE(r.err.find("control table row 1 references a frame that is no longer resident"), std::string::npos)
                    << r.err;
            }
        }
    }
}

TEST_F(LattixStreamMode, OverwrittenFrameIsNoLongerResident)
{
    make_frames(16);
    // Pair 0 lies 14 below pair 14, past the default reach of 10. Row 0 must still be written, so
    // the writer ends with 1 of 2.
    const RunResult r = run("14 0.5\n0 0.5\n", input);
    EXPECT_EQ(r.status, 255);
    expect_lines_then_last(messages(r.err), frame_lines(1) + std::vector<std::string>{
        "control table row 1 references a frame that is no longer resident (pairIndex must be non-decreasing)"},
        "written frame count 1 != control table rows 2");
    expect_output(r.out, {{14, 0.5f}});
}

TEST_F(LattixStreamMode, RowAfterReadingToTheEnd)
{
    make_frames(16);
    // Row 0 reads all 16 frames, of which the last 12 are kept, so pair 0 is out of reach although
    // the row before it has just used frame 0.
    const RunResult r = run("-1 0.5\n0 0.5\n", input);
    EXPECT_EQ(r.status, 255);
    expect_lines_then_last(messages(r.err), frame_lines(1) + std::vector<std::string>{
        "control table row 1 references a frame that is no longer resident (pairIndex must be non-decreasing)"},
        "written frame count 1 != control table rows 2");

    make_frames(3);
    // Three frames hold pairs 0 and 1 only. Pair 2 would need a frame 3 that never came, which is
    // reported as the end of the input and not as a lost frame.
    const RunResult beyond = run("-1 0.5\n2 0.5\n", input);
    EXPECT_EQ(beyond.status, 255);
    expect_lines_then_last(messages(beyond.err), frame_lines(1) + std::vector<std::string>{
        "input stream ended before control table row 1 (pair 2)"},
        "written frame count 1 != control table rows 2");
}

TEST_F(LattixStreamMode, RowsBeyondTheInput)
{
    make_frames(3);
    // Only the first row without its frames is reported: row 3 gets no line of its own, but counts
    // in the writer's 4.
    const RunResult r = run("0 0.5\n1 0.5\n2 0.5\n3 0.5\n", input);
    EXPECT_EQ(r.status, 255);
    expect_lines_then_last(messages(r.err), frame_lines(2) + std::vector<std::string>{
        "input stream ended before control table row 2 (pair 2)"},
        "written frame count 2 != control table rows 4");
    expect_output(r.out, {{0, 0.5f}, {1, 0.5f}});
}

TEST_F(LattixStreamMode, PartialFrame)
{
    make_frames(2);
    // 1080 bytes: one whole frame of 720 and 360 of the next.
    const std::string cut = input.substr(0, FRAME_BYTES + FRAME_BYTES / 2);
    const RunResult r = run("0 0.5\n", cut);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(messages(r.err), (std::vector<std::string>{
        "partial frame in input stream (" + std::to_string(FRAME_BYTES / 2) + " of " + std::to_string(FRAME_BYTES) + " bytes), aborting",
        "written frame count 0 != control table rows 1"}));
    EXPECT_EQ(r.out, "");
}

TEST_F(LattixStreamMode, EmptyInput)
{
    frames.clear();
    // No last frame exists to pair with frame 0, and this case has a message of its own, unlike
    // pair 0 below.
    const RunResult last = run("-1 0.5\n", "");
    EXPECT_EQ(last.status, 255);
    EXPECT_EQ(messages(last.err), (std::vector<std::string>{"input stream is empty",
                                                            "written frame count 0 != control table rows 1"}));
    const RunResult pair = run("0 0.5\n", "");
    EXPECT_EQ(pair.status, 255);
    EXPECT_EQ(messages(pair.err), (std::vector<std::string>{"input stream ended before control table row 0 (pair 0)",
                                                            "written frame count 0 != control table rows 1"}));
}

TEST_F(LattixStreamMode, ClosedOutputPipe)
{
    make_frames(40);
    std::string table;
    for (int p = 0; p < 39; p++)
        table += std::to_string(p) + " 0.5\n";
    // we stop reading after the first frame: later writes meet a closed pipe
    const RunResult r = run(table, input, {}, FRAME_BYTES);
    EXPECT_EQ(r.status, 255);
    const std::vector<std::string> lines = messages(r.err);
    ASSERT_FALSE(lines.empty());
    // The write failure takes the place of the closing count of written frames. How many frames
    // got through before it is left open.
    EXPECT_EQ(lines.back(), "write to output pipe failed, aborting");
    // every frame counted before the failure was written whole
    for (size_t i = 0; i + 1 < lines.size(); i++)
        EXPECT_EQ(lines[i], "frame=" + std::to_string(i + 1));
}

TEST_F(LattixStreamMode, FrameTheEngineCannotMakeStopsTheWriter)
{
    ASSERT_TRUE(write_lattix_fixture(dir.path("lattix-v4-broken"), 4, FIXTURE_HALF_SIZE_OUTPUT));
    make_frames(3);
    dir.write("rows.txt", {});
    // Rows 0 and 2 are at time step 0, so only row 1 needs the model's output. Row 2 must not be
    // written after the failure, or it would stand in row 1's place in the stream.
    const std::string table = "0 0\n0 0.5\n1 0\n";
    dir.write("rows.txt", std::vector<unsigned char>(table.begin(), table.end()));
    RunOptions options;
    options.stdin_data = input;
    // Called directly because run always names the working model.
    const RunResult r = run_lattix({"-i", "pipe", "-o", "pipe", "-W", std::to_string(W), "-H", std::to_string(H), "-T",
                                    "rows.txt", "-m", "lattix-v4-broken"},
                                   options);
    EXPECT_EQ(r.status, 255);
    const std::vector<std::string> lines = messages(r.err);
    // row 0 (time step 0) is written; row 1 fails and nothing after it is written
    EXPECT_NE(std::find(lines.begin(), lines.end(), "frame=1"), lines.end()) << r.err;
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "frame=2"), lines.end()) << r.err;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "interpolate control table row 1 failed, aborting"), lines.end())
        << r.err;
    EXPECT_EQ(r.out.size(), FRAME_BYTES);
}

// Debian's ffmpeg as the real producer and consumer of raw frames.
TEST_F(LattixStreamMode, FfmpegProducerAndConsumer)
{
    if (system("command -v ffmpeg > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg not installed";

    const std::string table = "0 0.5\n1 0.25\n1 0.75\n-1 0.5\n";
    dir.write("rows.txt", std::vector<unsigned char>(table.begin(), table.end()));
    const std::string size = std::to_string(W) + "x" + std::to_string(H);
    // testsrc draws the same pictures on each run, so one run can be saved as the reference while
    // a second feeds the pipe. bgr24 has the 3 bytes per pixel that FRAME_BYTES counts.
    const std::string source = "ffmpeg -v error -f lavfi -i testsrc=size=" + size + ":rate=5 -frames:v 4 -f rawvideo -pix_fmt bgr24";
    // PIPESTATUS holds only the latest pipeline's results, so it is saved at once. The script
    // itself exits with the status of echo; a failed stage shows in the status file alone.
    const std::string script = "cd '" + dir.root + "' && " + source + " -y in.raw && " + source + " - | "
                               + "'" + LATTIX_PATH + "' -i pipe -o pipe -W " + std::to_string(W) + " -H " + std::to_string(H)
                               + " -T rows.txt -m lattix-v4-fixture 2> lattix.err | "
                               + "ffmpeg -v error -f rawvideo -pix_fmt bgr24 -s " + size + " -i - -f rawvideo -y out.raw; "
                               + "echo \"${PIPESTATUS[@]}\" > status";
    dir.write("pipeline.sh", std::vector<unsigned char>(script.begin(), script.end()));
    // PIPESTATUS is a bash array, and system runs its command with sh, so bash is named here.
    const std::string command = "env " + std::string(LAVAPIPE_ENV) + " bash '" + dir.path("pipeline.sh") + "'";
    ASSERT_EQ(system(command.c_str()), 0);

    EXPECT_EQ(read_file(dir.path("status")), "0 0 0\n");
    EXPECT_EQ(messages(read_file(dir.path("lattix.err"))), frame_lines(4));

    const std::string in = read_file(dir.path("in.raw"));
    ASSERT_EQ(in.size(), 4 * FRAME_BYTES);
    // expected now works from ffmpeg's pictures; input plays no part in this test.
    frames.clear();
    for (int i = 0; i < 4; i++)
        frames.push_back(Frame{W, H, std::vector<unsigned char>(in.begin() + i * FRAME_BYTES, in.begin() + (i + 1) * FRAME_BYTES)});
    expect_output(read_file(dir.path("out.raw")), {{0, 0.5f}, {1, 0.25f}, {1, 0.75f}, {-1, 0.5f}});
}

} // namespace
