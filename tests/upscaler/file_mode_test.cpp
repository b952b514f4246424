// orvex in file mode, end to end on the GPU with a nearest-neighbour x2
// model, whose output is every input pixel repeated 2 x 2: PNG and WebP
// outputs are checked byte for byte.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "fixtures.h"
#include "scratch_test.h"
#include "run_process.h"

class OrvexFileMode : public OrvexScratchTest
{
protected:
    RunResult run(const std::vector<std::string>& args)
    {
        return run_orvex(args);
    }

    std::string path(const std::string& name) const
    {
        return dir + "/" + name;
    }
};

// Our own lines on standard error, without the library's device lines and
// the engine's progress lines.
static std::vector<std::string> messages_without_progress(const std::string& err)
{
    std::vector<std::string> out;
    for (const std::string& line : split_lines(err))
    {
        if (line.empty() || line[0] == '[' || line.back() == '%')
            continue;
        out.push_back(line);
    }
    return out;
}

static void expect_same_image(const Image& got, const Image& want, const std::string& what)
{
    ASSERT_EQ(got.w, want.w) << what;
    ASSERT_EQ(got.h, want.h) << what;
    ASSERT_EQ(got.c, want.c) << what;
    EXPECT_TRUE(got.px == want.px) << what;
}

TEST_F(OrvexFileMode, SingleFileToEachFormat)
{
    const Image in = make_pattern(24, 16, 3, 1);
    ASSERT_TRUE(write_png(path("in.png"), in));
    const Image want = upscale_nearest(in, 2);

    for (const char* out : {"out.png", "out.webp", "out.WEBP", "out.jpg", "out.jpeg"})
    {
        SCOPED_TRACE(out);
        RunResult r = run({"-i", "in.png", "-o", out});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(messages_without_progress(r.err).empty()) << r.err;

        const Image got = read_image(path(out));
        const std::string ext = out + 4;
        if (ext == "jpg" || ext == "jpeg")
        {
            ASSERT_EQ(got.w, want.w);
            ASSERT_EQ(got.h, want.h);
            ASSERT_EQ(got.c, 3);
            double sum = 0;
            for (size_t i = 0; i < got.px.size(); i++)
                sum += abs((int)got.px[i] - (int)want.px[i]);
            EXPECT_LT(sum / got.px.size(), 3.0);
        }
        else
        {
            expect_same_image(got, want, out);
        }
    }
}

TEST_F(OrvexFileMode, MultipleTilesAndTta)
{
    // 40 x 36 with 32-pixel tiles is a 2 x 2 grid
    const Image in = make_pattern(40, 36, 3, 2);
    ASSERT_TRUE(write_png(path("in.png"), in));
    const Image want = upscale_nearest(in, 2);

    const std::vector<std::vector<std::string>> variants = {{"-t", "32"}, {"-t", "32", "-x"}, {"-x"}};
    for (const std::vector<std::string>& extra : variants)
    {
        std::vector<std::string> args = {"-i", "in.png", "-o", "out.png"};
        args.insert(args.end(), extra.begin(), extra.end());
        SCOPED_TRACE(extra.size() > 1 ? extra[0] + " " + extra[1] + (extra.size() > 2 ? " -x" : "") : extra[0]);
        unlink(path("out.png").c_str());
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0);
        expect_same_image(read_image(path("out.png")), want, "out.png");
    }
}

// A 16-bit grey PGM (big-endian samples, scaled from its maximum and widened
// to three channels) through the whole program, large enough that reading
// it as 8-bit grey expanded and then as 16-bit samples runs far past the
// picture.
TEST_F(OrvexFileMode, SixteenBitGreyPgmIsItsPicture)
{
    const int w = 500, h = 300;
    std::string pgm = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n65535\n";
    Image in;
    in.w = w;
    in.h = h;
    in.c = 3;
    for (int i = 0; i < w * h; i++)
    {
        const unsigned v = (unsigned)i * 7919u % 65536u;
        pgm += (char)(v >> 8);
        pgm += (char)(v & 255);
        const unsigned char grey = (unsigned char)((v * 255 + 32767) / 65535);
        in.px.insert(in.px.end(), 3, grey);
    }
    write_file(path("in.pgm"), pgm);

    const RunResult r = run({"-i", "in.pgm", "-o", "out.png"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(messages_without_progress(r.err).empty()) << r.err;
    expect_same_image(read_image(path("out.png")), upscale_nearest(in, 2), "out.png");
}

// A directory run's output names: each input (a distinct image, whatever its
// name's extension says) must land in its own output file, with one message
// per renamed input, printed in job order.
struct OutputNamesCase
{
    const char* name;
    std::vector<std::string> inputs;  // sorted
    std::vector<std::string> outputs; // the output of each input, in order
    std::vector<std::string> messages;
};

static void PrintTo(const OutputNamesCase& c, std::ostream* os)
{
    *os << c.name;
}

class OrvexOutputNames : public OrvexFileMode, public testing::WithParamInterface<OutputNamesCase>
{
};

TEST_P(OrvexOutputNames, EveryInputGetsItsOwnOutput)
{
    const OutputNamesCase& c = GetParam();
    mkdir(path("in").c_str(), 0755);
    mkdir(path("out").c_str(), 0755);
    std::vector<Image> images;
    for (size_t i = 0; i < c.inputs.size(); i++)
    {
        images.push_back(make_pattern(12 + (int)i, 10, 3, 40 + (int)i));
        ASSERT_TRUE(write_png(path("in/" + c.inputs[i]), images.back()));
    }

    RunResult r = run({"-i", "in", "-o", "out", "-j", "2:2:2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(messages_without_progress(r.err), c.messages);

    std::vector<std::string> want_files = c.outputs;
    std::sort(want_files.begin(), want_files.end());
    EXPECT_EQ(list_files(path("out")), want_files);
    for (size_t i = 0; i < c.inputs.size(); i++)
        expect_same_image(read_image(path("out/" + c.outputs[i])), upscale_nearest(images[i], 2), c.inputs[i]);
}

static const OutputNamesCase output_names_cases[] = {
    {"stem_repeated", {"a.jpg", "a.png", "b.webp"}, {"a.png", "a.png.png", "b.png"},
     {"both a.png and a.jpg output a.png ! a.png will output a.png.png"}},
    {"third_of_a_stem_named_against_the_first", {"a.jpg", "a.png", "a.webp"}, {"a.png", "a.png.png", "a.webp.png"},
     {"both a.png and a.jpg output a.png ! a.png will output a.png.png",
      "both a.webp and a.jpg output a.png ! a.webp will output a.webp.png"}},
    {"renamed_output_is_a_later_inputs_own", {"a.png", "a.webp", "a.webp.png"}, {"a.png", "a.webp.png", "a.webp.png.png"},
     {"both a.webp and a.png output a.png ! a.webp will output a.webp.png",
      "both a.webp.png and a.webp output a.webp.png ! a.webp.png will output a.webp.png.png"}},
    {"renamed_twice_in_a_chain",
     {"a.png", "a.webp", "a.webp.png", "a.webp.png.png"},
     {"a.png", "a.webp.png", "a.webp.png.png", "a.webp.png.png.png"},
     {"both a.webp and a.png output a.png ! a.webp will output a.webp.png",
      "both a.webp.png and a.webp output a.webp.png ! a.webp.png will output a.webp.png.png",
      "both a.webp.png.png and a.webp.png output a.webp.png.png ! a.webp.png.png will output a.webp.png.png.png"}},
    {"no_dot_several_dots_and_empty_stems", {".jpg", ".png", "readme", "x.y.z"}, {".png", ".png.png", "readme.png", "x.y.png"},
     {"both .png and .jpg output .png ! .png will output .png.png"}},
};

INSTANTIATE_TEST_SUITE_P(Table, OrvexOutputNames, testing::ValuesIn(output_names_cases),
                         [](const testing::TestParamInfo<OutputNamesCase>& info) { return std::string(info.param.name); });

TEST_F(OrvexFileMode, DirectoryToWebpWithVerboseAndUndecodable)
{
    mkdir(path("in").c_str(), 0755);
    mkdir(path("out").c_str(), 0755);
    const Image x = make_pattern(24, 16, 3, 6);
    const Image y = make_pattern(18, 14, 3, 7);
    ASSERT_TRUE(write_png(path("in/x.png"), x));
    ASSERT_TRUE(write_png(path("in/y.png"), y));
    write_file(path("in/notes.txt"), "not an image\n");

    RunResult r = run({"-i", "in", "-o", "out", "-f", "webp", "-v", "-j", "2:2:2"});
    EXPECT_EQ(r.status, 0);

    std::vector<std::string> lines = messages_without_progress(r.err);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, std::vector<std::string>({
                         "decode image in/notes.txt failed",
                         "in/x.png -> out/x.webp done",
                         "in/y.png -> out/y.webp done",
                     }));
    EXPECT_EQ(list_files(path("out")), std::vector<std::string>({"x.webp", "y.webp"}));
    expect_same_image(read_image(path("out/x.webp")), upscale_nearest(x, 2), "x.webp");
    expect_same_image(read_image(path("out/y.webp")), upscale_nearest(y, 2), "y.webp");
}

TEST_F(OrvexFileMode, AlphaToJpegIsWrittenAsPng)
{
    const Image in = make_pattern(24, 16, 4, 8, 200);
    ASSERT_TRUE(write_png(path("rgba.png"), in));

    RunResult r = run({"-i", "rgba.png", "-o", "out.jpg"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(messages_without_progress(r.err), std::vector<std::string>({"image rgba.png has alpha channel ! rgba.png will output out.jpg.png"}));
    EXPECT_FALSE(file_exists(path("out.jpg")));

    const Image got = read_image(path("out.jpg.png"));
    const Image want = upscale_nearest(in, 2);
    ASSERT_EQ(got.c, 4);
    ASSERT_EQ(got.px.size(), want.px.size());
    for (size_t i = 0; i < got.px.size(); i++)
    {
        // a constant alpha stays constant through the bicubic resize
        const int tolerance = i % 4 == 3 ? 1 : 0;
        ASSERT_LE(abs((int)got.px[i] - (int)want.px[i]), tolerance) << "byte " << i;
    }
}

TEST_F(OrvexFileMode, WebpWithAlphaStaysWebpWithAlpha)
{
    Image in = make_pattern(20, 14, 4, 9, 255);
    for (size_t i = 3; i < in.px.size(); i += 4)
        in.px[i] = (unsigned char)(i < in.px.size() / 2 ? 0 : 255); // top half transparent
    ASSERT_TRUE(write_webp(path("in.webp"), in));

    RunResult r = run({"-i", "in.webp", "-o", "out.webp"});
    EXPECT_EQ(r.status, 0);
    const Image got = read_image(path("out.webp"));
    ASSERT_EQ(got.c, 4);
    ASSERT_EQ(got.w, 40);
    // far from the alpha edge the bicubic resize keeps 0 and 255
    EXPECT_EQ(got.px[3], 0);
    EXPECT_EQ(got.px[got.px.size() - 1], 255);
}

TEST_F(OrvexFileMode, MissingOutputFolderIsCreated)
{
    const Image in = make_pattern(24, 16, 3, 10);
    ASSERT_TRUE(write_png(path("in.png"), in));

    RunResult r = run({"-i", "in.png", "-o", "out/sub/x.png"});
    EXPECT_EQ(r.status, 0);
    char real[4096];
    ASSERT_TRUE(realpath(dir.c_str(), real));
    EXPECT_EQ(r.out, "Create folder: [" + std::string(real) + "/out/sub].\n");
    expect_same_image(read_image(path("out/sub/x.png")), upscale_nearest(in, 2), "x.png");
}

TEST_F(OrvexFileMode, TwoEnginesOnOneDevice)
{
    mkdir(path("in").c_str(), 0755);
    mkdir(path("out").c_str(), 0755);
    std::vector<Image> images;
    for (int i = 0; i < 6; i++)
    {
        images.push_back(make_pattern(16 + i, 12 + i, 3, 20 + i));
        ASSERT_TRUE(write_png(path("in/f" + std::to_string(i) + ".png"), images.back()));
    }

    RunResult r = run({"-i", "in", "-o", "out", "-g", "0,0", "-j", "2:1,2:2", "-t", "0,32"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(messages_without_progress(r.err).empty()) << r.err;
    for (int i = 0; i < 6; i++)
    {
        const std::string name = "out/f" + std::to_string(i) + ".png";
        expect_same_image(read_image(path(name)), upscale_nearest(images[i], 2), name);
    }
}

// More processing threads than the queue holds all wait for work at the end
// of the run; their end Tasks must reach every one of them.
TEST_F(OrvexFileMode, ManyProcessingThreadsEndTheRun)
{
    const Image in = make_pattern(16, 12, 3, 14);
    ASSERT_TRUE(write_png(path("in.png"), in));
    const Image want = upscale_nearest(in, 2);

    for (const char* jobs : {"1:48:1", "1:200:1"})
    {
        for (int run_number = 0; run_number < 4; run_number++)
        {
            SCOPED_TRACE(std::string(jobs) + " run " + std::to_string(run_number));
            unlink(path("out.png").c_str());
            RunOptions options;
            options.timeout_seconds = 60;
            RunResult r = run_orvex({"-i", "in.png", "-o", "out.png", "-j", jobs}, options);
            ASSERT_FALSE(r.timed_out);
            EXPECT_EQ(r.status, 0);
            expect_same_image(read_image(path("out.png")), want, "out.png");
        }
    }
}

// The x2 model run with -s 4: the engine says what to check, the image is
// reported as not upscaled by its input name, and nothing is encoded.
TEST_F(OrvexFileMode, ModelFactorOtherThanScaleIsReportedByInput)
{
    mkdir(path("in").c_str(), 0755);
    mkdir(path("out").c_str(), 0755);
    ASSERT_TRUE(write_png(path("in/x.png"), make_pattern(24, 16, 3, 15)));
    ASSERT_TRUE(write_png(path("in/y.png"), make_pattern(16, 24, 3, 16)));

    RunResult r = run({"-i", "in", "-o", "out", "-s", "4", "-v"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines = messages_without_progress(r.err);
    std::sort(lines.begin(), lines.end());
    ASSERT_EQ(lines.size(), 4u) << r.err;
    for (int i = 0; i < 2; i++)
    {
        EXPECT_EQ(lines[i].compare(0, 21, "orvex network output "), 0) << lines[i];
        const std::string check = "at scale 4; check that the model upscales by the -s factor";
        ASSERT_GT(lines[i].size(), check.size());
        EXPECT_EQ(lines[i].substr(lines[i].size() - check.size()), check);
    }
    EXPECT_EQ(lines[2], "upscale image in/x.png failed");
    EXPECT_EQ(lines[3], "upscale image in/y.png failed");
    EXPECT_TRUE(list_files(path("out")).empty());
}

TEST_F(OrvexFileMode, UnreadableInputsAreReportedAndSkipped)
{
    RunResult missing = run({"-i", "missing.png", "-o", "out.png"});
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(messages_without_progress(missing.err), std::vector<std::string>({"decode image missing.png failed"}));

    write_file(path("text.png"), "this is text");
    RunResult text = run({"-i", "text.png", "-o", "out.png"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(messages_without_progress(text.err), std::vector<std::string>({"decode image text.png failed"}));
    EXPECT_FALSE(file_exists(path("out.png")));
}

TEST_F(OrvexFileMode, UnwritableOutputIsReported)
{
    const Image in = make_pattern(24, 16, 3, 11);
    ASSERT_TRUE(write_png(path("in.png"), in));
    write_file(path("afile"), "x"); // a file where the output folder should be

    for (const char* out : {"afile/x.png", "afile/x.webp"})
    {
        RunResult r = run({"-i", "in.png", "-o", out});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(messages_without_progress(r.err), std::vector<std::string>({"encode image " + std::string(out) + " failed"}));
    }
}

TEST_F(OrvexFileMode, MissingModelFileEndsTheRun)
{
    const Image in = make_pattern(24, 16, 3, 12);
    ASSERT_TRUE(write_png(path("in.png"), in));
    unlink(path("models/nn-x2.bin").c_str());

    RunResult r = run({"-i", "in.png", "-o", "out.png"});
    EXPECT_EQ(r.status, 255);
    // the path is the one resolved next to the executable, as the file is not here
    EXPECT_NE(r.err.find("_wfopen "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("models/nn-x2.bin failed\n"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(path("out.png")));
}

TEST_F(OrvexFileMode, OutputTooLargeToAllocateIsReportedAndSkipped)
{
    const Image in = make_pattern(24, 16, 3, 13);
    ASSERT_TRUE(write_png(path("in.png"), in));

    // -s 200000 makes a 4.8M x 3.2M output
    std::vector<std::string> argv = {ORVEX_PATH, "-i", "in.png", "-o", "out.png", "-m", "models", "-n", "nn-x2", "-s", "200000"};
    RunOptions options;
    options.cwd = dir;
    options.env.push_back(LAVAPIPE_ENV);
    RunResult r = run_process(argv, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(messages_without_progress(r.err), std::vector<std::string>({"allocate output image for in.png failed"}));
    EXPECT_FALSE(file_exists(path("out.png")));
}

TEST_F(OrvexFileMode, FileNamesKeepTheirBytes)
{
    // UTF-8 and bytes that are not UTF-8 at all, in names and in a folder to create
    const std::string names[] = {"caf\xc3\xa9.png", "\xff\xfe.png"};
    mkdir(path("in").c_str(), 0755);
    mkdir(path("out").c_str(), 0755);
    std::vector<Image> images;
    for (int i = 0; i < 2; i++)
    {
        images.push_back(make_pattern(16, 12, 3, 30 + i));
        ASSERT_TRUE(write_png(path("in/" + names[i]), images.back()));
    }

    RunResult r = run({"-i", "in", "-o", "out", "-v"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines = messages_without_progress(r.err);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, std::vector<std::string>({"in/" + names[0] + " -> out/" + names[0] + " done",
                                               "in/" + names[1] + " -> out/" + names[1] + " done"}));
    for (int i = 0; i < 2; i++)
        expect_same_image(read_image(path("out/" + names[i])), upscale_nearest(images[i], 2), names[i]);

    const std::string folder = "new\xe9";
    RunResult single = run({"-i", "in/" + names[1], "-o", folder + "/x.webp"});
    EXPECT_EQ(single.status, 0);
    char real[4096];
    ASSERT_TRUE(realpath(dir.c_str(), real));
    EXPECT_EQ(single.out, "Create folder: [" + std::string(real) + "/" + folder + "].\n");
    expect_same_image(read_image(path(folder + "/x.webp")), upscale_nearest(images[1], 2), "x.webp");
}

// An input without end is read no further than the input size limit (2^31-1
// bytes), then refused like any file too long; the run goes on and ends as
// usual, its memory bounded by the limit and what a run needs besides.
TEST_F(OrvexFileMode, EndlessInputIsRefusedAtTheSizeLimit)
{
    ASSERT_TRUE(write_png(path("in.png"), make_pattern(8, 8, 3, 40)));
    // what a run needs besides: the same run on an ordinary image
    const RunResult plain = run({"-i", "in.png", "-o", "p.png"});
    ASSERT_EQ(plain.status, 0);

    RunOptions options;
    options.memory_limit_kb = 4L << 20; // a safety net far above the bound
    const RunResult r = run_orvex({"-i", "/dev/zero", "-o", "z.png"}, options);
    EXPECT_FALSE(r.memory_exceeded);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(messages_without_progress(r.err), std::vector<std::string>({"decode image /dev/zero failed"}));
    EXPECT_FALSE(file_exists(path("z.png")));
    // room for the allocator's own bookkeeping of a buffer this large (the
    // sanitizers' shadow of it is an eighth of its size, and they copy it
    // when it grows), and for an ordinary run's peak sampled low
    const long limit_kb = 2L << 20;
    EXPECT_LT(r.max_rss_kb, limit_kb + plain.max_rss_kb + limit_kb / 2);
}
