// lattix in its two file modes, end to end on lavapipe with our fixture
// models of every generation: outputs against the host reference of the
// fixture, output formats, -q, -v, and the failures that skip one output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lattix_scratch_test.h"

namespace {

// The GPU keeps tensors in half precision.
const int TOLERANCE = 3;

struct ModelCase
{
    const char* name;
    const char* modeldir; // its name picks the generation
    int generation;
    int size_multiple;
    float timestep;
};

void PrintTo(const ModelCase& c, std::ostream* os)
{
    *os << c.name;
}

class LattixFileMode : public LattixScratchTest
{
protected:
    void write_model(const std::string& modeldir, int generation, FixtureDefect defect = FIXTURE_SOUND)
    {
        ASSERT_TRUE(write_lattix_fixture(dir.path(modeldir), generation, defect));
    }

    Frame reference(int generation, int size_multiple, const Frame& a, const Frame& b, float t)
    {
        return lattix_reference({generation, false, false, size_multiple}, a, b, t);
    }

    // Empty in/ and out/ directories, then count random frames of w x h
    // (seeds from first_seed on) written into in/ as <prefix><i>.png. Returns
    // the frames written: fewer than count when one cannot be written.
    std::vector<Frame> write_input_frames(int count, int w, int h, int first_seed, const std::string& prefix = "")
    {
        dir.mkdir("in");
        dir.mkdir("out");
        std::vector<Frame> frames;
        for (int i = 0; i < count; i++)
        {
            const Frame frame = random_frame(w, h, first_seed + i);
            if (!write_frame_png("in/" + prefix + std::to_string(i) + ".png", frame))
                break;
            frames.push_back(frame);
        }
        return frames;
    }

    void expect_near(const std::string& name, const Frame& want, int tolerance = TOLERANCE)
    {
        const Frame got = read_frame(name);
        ASSERT_EQ(got.w, want.w) << name;
        ASSERT_EQ(got.h, want.h) << name;
        EXPECT_LE(max_byte_difference(got, want), tolerance) << name;
    }
};

class LattixTwoImages : public LattixFileMode, public testing::WithParamInterface<ModelCase>
{
};

TEST_P(LattixTwoImages, OutputIsTheFixtureReference)
{
    const ModelCase& c = GetParam();
    write_model(c.modeldir, c.generation);
    const Frame a = random_frame(37, 29, 1), b = random_frame(37, 29, 2);
    ASSERT_TRUE(write_frame_png("a.png", a));
    ASSERT_TRUE(write_frame_png("b.png", b));

    char step[32];
    snprintf(step, sizeof(step), "%g", c.timestep);
    const RunResult r = run_lattix({"-0", "a.png", "-1", "b.png", "-o", "out.png", "-m", c.modeldir, "-s", step});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(messages(r.err), std::vector<std::string>{});
    expect_near("out.png", reference(c.generation, c.size_multiple, a, b, c.timestep));
}

INSTANTIATE_TEST_SUITE_P(Lattix, LattixTwoImages, testing::Values(
    ModelCase{"Generation1", "lattix-fixture", 1, 32, 0.5f},
    ModelCase{"Generation2", "lattix-v2-fixture", 2, 32, 0.5f},
    ModelCase{"Generation2ByV3", "lattix-v3.1-fixture", 2, 32, 0.5f},
    ModelCase{"Generation4", "lattix-v4-fixture", 4, 32, 0.3f},
    ModelCase{"Generation4ByV36", "lattix-v3.6-fixture", 4, 32, 0.75f},
    ModelCase{"Generation4Multiple64", "lattix-v4.26-fixture", 4, 64, 0.6f},
    ModelCase{"Generation4Multiple128", "lattix-v4.25-lite-fixture", 4, 128, 0.2f}),
    [](const testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

// Directory mode over 3 frames with -n 5: (0,1) 0, (0,1) 0.6, (1,2) 0.2,
// (1,2) 0.8, (1,2) 1.0; time steps 0 and 1 give the inputs themselves.
TEST_F(LattixFileMode, DirectorySamplesTheSequence)
{
    write_model("lattix-v4-fixture", 4);
    const std::vector<Frame> frames = write_input_frames(3, 33, 20, 10, "f");
    ASSERT_EQ(frames.size(), 3u);

    const RunResult r = run_lattix({"-i", "in", "-o", "out", "-n", "5", "-m", "lattix-v4-fixture", "-f", "%03d.png", "-j", "2:2:2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(messages(r.err), std::vector<std::string>{});

    const struct
    {
        int k;
        float t;
    } samples[] = {{0, 0.f}, {0, (float)(1 * 0.6)}, {1, (float)(2 * 0.6) - 1.f}, {1, (float)(3 * 0.6) - 1.f}, {1, 1.f}};
    std::vector<std::string> names = dir.entries("out");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"001.png", "002.png", "003.png", "004.png", "005.png"}));
    for (int i = 0; i < 5; i++)
    {
        char name[32];
        snprintf(name, sizeof(name), "out/%03d.png", i + 1);
        const Frame& a = frames[samples[i].k];
        const Frame& b = frames[samples[i].k + 1];
        const int tolerance = samples[i].t == 0.f || samples[i].t == 1.f ? 0 : TOLERANCE;
        expect_near(name, reference(4, 32, a, b, samples[i].t), tolerance);
    }
}

TEST_F(LattixFileMode, DirectoryTwiceTheFramesWithAnOlderModel)
{
    write_model("lattix-v2-fixture", 2);
    const std::vector<Frame> frames = write_input_frames(3, 20, 18, 20);
    ASSERT_EQ(frames.size(), 3u);

    const RunResult r = run_lattix({"-i", "in", "-o", "out", "-m", "lattix-v2-fixture", "-f", "x%d.webp"});
    EXPECT_EQ(r.status, 0) << r.err;

    // the older generations make only the midpoint; time steps 0 and 1 still pass the inputs
    const struct
    {
        int k;
        float t;
    } samples[] = {{0, 0.f}, {0, 0.5f}, {1, 0.f}, {1, 0.5f}, {1, 1.f}, {1, 1.f}};
    for (int i = 0; i < 6; i++)
    {
        const std::string name = "out/x" + std::to_string(i + 1) + ".webp";
        const Frame& a = frames[samples[i].k];
        const Frame& b = frames[samples[i].k + 1];
        const int tolerance = samples[i].t == 0.5f ? TOLERANCE : 0;
        expect_near(name, reference(2, 32, a, b, samples[i].t), tolerance);
    }
}

// Binary PNM frames of 16-bit samples (big-endian) and of a maximum other
// than 255, copied by time steps 0 and 1: each output is the picture its
// file holds, every sample scaled to 0..255 and grey widened to three
// channels.
TEST_F(LattixFileMode, SixteenBitAndScaledPnmFramesAreTheirPictures)
{
    write_model("lattix-v4-fixture", 4);
    dir.mkdir("in");
    dir.mkdir("out");
    const int w = 200, h = 150;
    const struct
    {
        const char* name;
        int channels;
        unsigned maxval;
    } files[] = {{"in/a.pgm", 1, 1023}, {"in/b.ppm", 3, 65535}};
    std::vector<Frame> want;
    for (const auto& f : files)
    {
        const std::string head = std::string(f.channels == 1 ? "P5" : "P6") + "\n" + std::to_string(w) + " "
                                 + std::to_string(h) + "\n" + std::to_string(f.maxval) + "\n";
        std::vector<unsigned char> bytes(head.begin(), head.end());
        Frame frame = {w, h, std::vector<unsigned char>((size_t)w * h * 3)};
        for (int i = 0; i < w * h; i++)
        {
            unsigned char rgb[3] = {0, 0, 0};
            for (int k = 0; k < f.channels; k++)
            {
                const unsigned v = ((unsigned)i * 7919u + 4099u * k) % (f.maxval + 1);
                bytes.push_back((unsigned char)(v >> 8));
                bytes.push_back((unsigned char)(v & 255));
                rgb[k] = (unsigned char)((v * 255 + f.maxval / 2) / f.maxval);
            }
            if (f.channels == 1)
                rgb[1] = rgb[2] = rgb[0];
            frame.pixels[3 * i] = rgb[2];
            frame.pixels[3 * i + 1] = rgb[1];
            frame.pixels[3 * i + 2] = rgb[0];
        }
        dir.write(f.name, bytes);
        want.push_back(frame);
    }

    const RunResult r = run_lattix({"-i", "in", "-o", "out", "-n", "2", "-m", "lattix-v4-fixture", "-g", "-1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(messages(r.err), std::vector<std::string>{});
    // round(v * 255 / maxval) to within 1: halves may go either way
    expect_near("out/00000001.png", want[0], 1);
    expect_near("out/00000002.png", want[1], 1);
}

TEST_F(LattixFileMode, EmptyDirectoryIsRefused)
{
    write_model("lattix-v4-fixture", 4);
    dir.mkdir("in");
    dir.mkdir("out");
    const RunResult r = run_lattix({"-i", "in", "-o", "out", "-m", "lattix-v4-fixture"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(messages(r.err), std::vector<std::string>{"input directory in holds 0 file(s), at least two are needed"});
    EXPECT_TRUE(dir.entries("out").empty());
}

class LattixTwoImageRun : public LattixFileMode
{
protected:
    void SetUp() override
    {
        write_model("lattix-v4-fixture", 4);
        a = random_frame(24, 16, 5);
        b = random_frame(24, 16, 6);
        ASSERT_TRUE(write_frame_png("a.png", a));
        ASSERT_TRUE(write_frame_png("b.png", b));
    }

    RunResult run(const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {"-0", "a.png", "-1", "b.png", "-m", "lattix-v4-fixture", "-s", "0.4"};
        all.insert(all.end(), args.begin(), args.end());
        return run_lattix(all);
    }

    Frame a, b;
};

TEST_F(LattixTwoImageRun, FormatsByExtension)
{
    const Frame want = reference(4, 32, a, b, 0.4f);
    for (const char* name : {"o.png", "o.PNG", "o.webp", "o.WEBP"})
    {
        const RunResult r = run({"-o", name});
        EXPECT_EQ(r.status, 0) << r.err;
        expect_near(name, want);
    }
    // JPEG is lossy: close, not exact
    for (const char* name : {"o.jpg", "o.JPG", "o.jpeg", "o.JPEG"})
    {
        const RunResult r = run({"-o", name});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string bytes = std::string(dir.path(name));
        FILE* fp = fopen(bytes.c_str(), "rb");
        ASSERT_TRUE(fp) << name;
        unsigned char magic[3] = {0, 0, 0};
        EXPECT_EQ(fread(magic, 1, 3, fp), 3u);
        fclose(fp);
        EXPECT_EQ(magic[0], 0xFF);
        EXPECT_EQ(magic[1], 0xD8);
        expect_near(name, want, 64);
    }
}

// The chunk after "RIFF....WEBP": "VP8L" for lossless, "VP8 " for lossy.
std::string webp_chunk(const std::string& path)
{
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp)
        return "";
    char head[16] = {0};
    const size_t n = fread(head, 1, 16, fp);
    fclose(fp);
    return n == 16 ? std::string(head + 12, 4) : "";
}

TEST_F(LattixTwoImageRun, QualityChoosesLosslessOrLossyWebp)
{
    EXPECT_EQ(run({"-o", "q100.webp", "-q", "100"}).status, 0);
    EXPECT_EQ(run({"-o", "q200.webp", "-q", "200"}).status, 0);
    EXPECT_EQ(run({"-o", "q995.webp", "-q", "99.5"}).status, 0);
    EXPECT_EQ(run({"-o", "q50.webp", "-q", "50"}).status, 0);
    EXPECT_EQ(webp_chunk(dir.path("q100.webp")), "VP8L");
    EXPECT_EQ(webp_chunk(dir.path("q200.webp")), "VP8L");
    EXPECT_EQ(webp_chunk(dir.path("q995.webp")), "VP8 ");
    EXPECT_EQ(webp_chunk(dir.path("q50.webp")), "VP8 ");
    // lossy on a noise picture: close on average only
    const Frame lossy = read_frame("q995.webp");
    const Frame want = reference(4, 32, a, b, 0.4f);
    ASSERT_EQ(lossy.pixels.size(), want.pixels.size());
    double total = 0;
    for (size_t i = 0; i < want.pixels.size(); i++)
        total += std::abs(lossy.pixels[i] - want.pixels[i]);
    EXPECT_LT(total / want.pixels.size(), 24.0);

    // quality only matters to WebP
    EXPECT_EQ(run({"-o", "q50.png", "-q", "50"}).status, 0);
    expect_near("q50.png", reference(4, 32, a, b, 0.4f));
}

TEST_F(LattixTwoImageRun, VerboseLinePerWrittenFile)
{
    const RunResult r = run({"-o", "o.png", "-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(messages(r.err), std::vector<std::string>{"a.png b.png 0.400000 -> o.png done"});

    // a failed output prints no such line
    const RunResult failed = run({"-o", "missing/o.png", "-v"});
    EXPECT_EQ(failed.status, 0);
    EXPECT_EQ(messages(failed.err), std::vector<std::string>{"encode image missing/o.png failed"});
}

TEST_F(LattixTwoImageRun, AlphaIsDroppedNotBlended)
{
    // the same colours with alpha: the output is what the colours alone give
    std::vector<unsigned char> bgra((size_t)a.w * a.h * 4);
    for (size_t i = 0; i < (size_t)a.w * a.h; i++)
    {
        for (int k = 0; k < 3; k++)
            bgra[i * 4 + k] = a.pixels[i * 3 + k];
        bgra[i * 4 + 3] = (unsigned char)(i * 7);
    }
    ASSERT_EQ(wic_encode_image(dir.wide("a4.png"), a.w, a.h, 4, bgra.data()), 1);
    const RunResult r = run_lattix({"-0", "a4.png", "-1", "b.png", "-o", "o.png", "-m", "lattix-v4-fixture", "-s", "0.4"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_near("o.png", reference(4, 32, a, b, 0.4f));
}

TEST_F(LattixTwoImageRun, ManyLoadersForOneJob)
{
    const RunResult r = run({"-o", "o.png", "-j", "8:3:4"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_near("o.png", reference(4, 32, a, b, 0.4f));
}

TEST_F(LattixTwoImageRun, DecodeFailuresReportEachInputInOrder)
{
    dir.write("bad0.png", {1, 2, 3});
    dir.write("bad1.png", {4, 5, 6});
    const RunResult r = run_lattix({"-0", "bad0.png", "-1", "bad1.png", "-o", "o.png", "-m", "lattix-v4-fixture"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(messages(r.err), (std::vector<std::string>{"decode image bad0.png failed", "decode image bad1.png failed"}));
    EXPECT_FALSE(file_exists(dir.path("o.png")));

    const RunResult missing = run_lattix({"-0", "a.png", "-1", "none.png", "-o", "o.png", "-m", "lattix-v4-fixture"});
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(messages(missing.err), std::vector<std::string>{"decode image none.png failed"});
    EXPECT_FALSE(file_exists(dir.path("o.png")));
}

TEST_F(LattixTwoImageRun, FileBeyond32BitLengthIsADecodeFailure)
{
    // a sparse file: refused by its length, never read
    const int fd = open(dir.path("huge.png").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)1 << 31), 0);
    close(fd);
    const RunResult r = run_lattix({"-0", "huge.png", "-1", "b.png", "-o", "o.png", "-m", "lattix-v4-fixture"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(messages(r.err), std::vector<std::string>{"decode image huge.png failed"});
    EXPECT_FALSE(file_exists(dir.path("o.png")));
}

TEST_F(LattixTwoImageRun, DifferentSizesAreSkipped)
{
    ASSERT_TRUE(write_frame_png("small.png", random_frame(12, 16, 7)));
    const RunResult r = run_lattix({"-0", "a.png", "-1", "small.png", "-o", "o.png", "-m", "lattix-v4-fixture"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(messages(r.err), std::vector<std::string>{"input images a.png and small.png differ in size, o.png skipped"});
    EXPECT_FALSE(file_exists(dir.path("o.png")));
}

TEST_F(LattixTwoImageRun, EncodeFailureIsReportedAndTheRunSucceeds)
{
    const RunResult r = run({"-o", "missing/o.webp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(messages(r.err), std::vector<std::string>{"encode image missing/o.webp failed"});
}

TEST_F(LattixFileMode, ModelThatDoesNotLoadEndsTheRun)
{
    dir.mkdir("lattix-v4-empty");
    ASSERT_TRUE(write_frame_png("a.png", random_frame(8, 8, 1)));
    ASSERT_TRUE(write_frame_png("b.png", random_frame(8, 8, 2)));
    const RunResult r = run_lattix({"-0", "a.png", "-1", "b.png", "-o", "o.png", "-m", "lattix-v4-empty"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(messages(r.err), (std::vector<std::string>{"_wfopen lattix-v4-empty/flownet.param failed", "_wfopen lattix-v4-empty/flownet.bin failed"}));
    EXPECT_FALSE(file_exists(dir.path("o.png")));
}

TEST_F(LattixFileMode, FrameTheEngineCannotMakeIsNotWritten)
{
    write_model("lattix-v4-broken", 4, FIXTURE_HALF_SIZE_OUTPUT);
    ASSERT_EQ(write_input_frames(2, 16, 16, 30).size(), 2u);

    // -n 4 over 2 files: time steps 0, 0.5, 1, 1; only 0.5 needs the network
    const RunResult r = run_lattix({"-i", "in", "-o", "out", "-n", "4", "-m", "lattix-v4-broken"});
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = messages(r.err);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "interpolate out/00000002.png failed"), lines.end()) << r.err;
    std::vector<std::string> names = dir.entries("out");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"00000001.png", "00000003.png", "00000004.png"}));
}

TEST_F(LattixFileMode, BadFileInADirectorySkipsOnlyItsJobs)
{
    write_model("lattix-v4-fixture", 4);
    const std::vector<Frame> frames = write_input_frames(4, 16, 12, 40);
    ASSERT_EQ(frames.size(), 4u);
    dir.write("in/1.png", {0, 1, 2, 3});

    // -n 4: pairs (0,1) (1,2) (2,3) (2,3); the first two use the bad file
    const RunResult r = run_lattix({"-i", "in", "-o", "out", "-n", "4", "-m", "lattix-v4-fixture", "-j", "1:2:2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(messages(r.err), (std::vector<std::string>{"decode image in/1.png failed", "decode image in/1.png failed"}));
    std::vector<std::string> names = dir.entries("out");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"00000003.png", "00000004.png"}));
    expect_near("out/00000003.png", frames[2], 0);
    expect_near("out/00000004.png", frames[3], 0);
}

// An input without end is read no further than the input size limit (2^31-1
// bytes), then refused like any file too long; the run goes on and ends as
// usual, its memory bounded by the limit and what a run needs besides.
TEST_F(LattixFileMode, EndlessInputIsRefusedAtTheSizeLimit)
{
    write_model("lattix-v4-fixture", 4);
    ASSERT_TRUE(write_frame_png("b.png", random_frame(8, 8, 2)));
    // what a run needs besides: the same run on an ordinary pair
    const RunResult plain = run_lattix({"-0", "b.png", "-1", "b.png", "-o", "p.png", "-m", "lattix-v4-fixture"});
    ASSERT_EQ(plain.status, 0);

    RunOptions options;
    options.memory_limit_kb = 4L << 20; // a safety net far above the bound
    const RunResult r = run_lattix({"-0", "/dev/zero", "-1", "b.png", "-o", "z.png", "-m", "lattix-v4-fixture"}, options);
    EXPECT_FALSE(r.memory_exceeded);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(messages(r.err), std::vector<std::string>{"decode image /dev/zero failed"});
    EXPECT_FALSE(file_exists(dir.path("z.png")));
    // room for the allocator's own bookkeeping of a buffer this large (the
    // sanitizers' shadow of it is an eighth of its size, and they copy it
    // when it grows), and for an ordinary run's peak sampled low
    const long limit_kb = 2L << 20;
    EXPECT_LT(r.max_rss_kb, limit_kb + plain.max_rss_kb + limit_kb / 2);
}

} // namespace
