// The engine around its paths, on the Vulkan device: the time steps 0 and 1,
// several threads on one engine, the compile-once caches across engines, and
// every refusal (model files that do not load, inputs that do not fit, a
// network whose blob has the wrong size).
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lattix.h"
#include "lattix_fixtures.h"
#include "lattix_pipelines.h"
#include "unicode.h"
#include "warp.h"

namespace {

// Serves the tests that need an engine which loads. EXPECT is used because gtest's ASSERT macros
// cannot return from a function with a result, so a failed load is recorded and the caller still
// receives the engine. Spatial TTA and half-resolution flow stay off here.
std::unique_ptr<Lattix> load_engine(int generation, bool temporal_tta = false, FixtureDefect defect = FIXTURE_SOUND)
{
    const std::string dir = lattix_fixture_directory(generation, defect);
    EXPECT_FALSE(dir.empty());
    std::unique_ptr<Lattix> engine(new Lattix(0, false, temporal_tta, false, 1, generation == 2, generation == 4, 32));
    EXPECT_EQ(engine->load(wide_from_bytes(dir)), 0);
    return engine;
}

// A scratch model directory of this test, with the fixture's files copied in.
std::string copy_fixture(int generation, const std::string& name)
{
    // The process id keeps test processes that run at the same time apart, and the removal below
    // clears what an earlier process with the same id may have left. Within one process the name
    // alone separates directories, so callers must pass different ones.
    const std::string dir = ::testing::TempDir() + "lattix_engine_" + name + "_" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::copy(lattix_fixture_directory(generation), dir);
    return dir;
}

void write_file(const std::string& path, const std::string& bytes)
{
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // whole file is on disk before a load opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(LattixTimestep, EndsShareTheInputsWithoutRunning)
{
    for (int generation : {1, 4})
    {
        std::unique_ptr<Lattix> engine = load_engine(generation);
        Frame in0 = random_frame(20, 10, 1);
        Frame in1 = random_frame(20, 10, 2);
        // ncnn does not take ownership of memory passed to this constructor, so the frame has to
        // outlive the Mat. One element is a whole pixel: 3 bytes packed as 3 channels.
        ncnn::Mat in0image(20, 10, (void*)in0.pixels.data(), (size_t)3u, 3);
        ncnn::Mat in1image(20, 10, (void*)in1.pixels.data(), (size_t)3u, 3);

        // Negative zero compares equal to 0 although its bits differ, so it has to take the same
        // shortcut as 0.
        for (float timestep : {0.f, -0.f, 1.f})
        {
            // The fill of 7 is a marker: if the call copied an input instead of sharing it, these
            // bytes would change.
            std::vector<unsigned char> buffer(20 * 10 * 3, 7);
            ncnn::Mat outimage(20, 10, (void*)buffer.data(), (size_t)3u, 3);
            EXPECT_EQ(engine->process(in0image, in1image, timestep, outimage), 0);
            // The result is handed over by pointing the output Mat at the input's pixels, so a
            // caller must read through outimage.data and not through the buffer it supplied.
            EXPECT_EQ(outimage.data, timestep == 1.f ? in1image.data : in0image.data) << "generation " << generation << " t " << timestep;
            EXPECT_EQ(buffer, std::vector<unsigned char>(20 * 10 * 3, 7));
        }
    }
}

TEST(LattixTimestep, OlderGenerationsMakeTheMidpointForAnyOtherStep)
{
    std::unique_ptr<Lattix> engine = load_engine(1);
    const Frame in0 = random_frame(40, 24, 3);
    const Frame in1 = random_frame(40, 24, 4);
    Frame midpoint;
    ASSERT_EQ(run_lattix(*engine, in0, in1, 0.5f, midpoint), 0);
    // The list holds steps inside and outside 0 to 1, and NAN, which compares unequal to
    // everything and so cannot match the shortcuts for 0 and 1. Since the step has no influence
    // here, the bytes must be equal, without a tolerance.
    for (float timestep : {0.25f, 0.75f, -1.f, 2.f, NAN})
    {
        Frame out;
        ASSERT_EQ(run_lattix(*engine, in0, in1, timestep, out), 0);
        EXPECT_EQ(out.pixels, midpoint.pixels) << "t " << timestep;
    }
}

// Each thread interpolates its own pairs on the shared engine.
void interpolate_pairs(const Lattix* engine, int first_seed, std::vector<Frame>* results, int* failures)
{
    // Pair i uses the seeds first_seed + 2i and the one after it: a start of 100 takes 100 to 105
    // and a start of 200 takes 200 to 205, so the two callers share no frame. A frame is stored
    // even when its call fails, which keeps index i meaning pair i in the results.
    for (int i = 0; i < 3; i++)
    {
        const Frame in0 = random_frame(48, 40, first_seed + 2 * i);
        const Frame in1 = random_frame(48, 40, first_seed + 2 * i + 1);
        Frame out;
        if (run_lattix(*engine, in0, in1, 0.3f, out) != 0)
            (*failures)++;
        results->push_back(out);
    }
}

TEST(LattixThreads, TwoThreadsOnOneEngineGiveTheBytesOfOne)
{
    for (int generation : {2, 4})
    {
        std::unique_ptr<Lattix> engine = load_engine(generation, true);

        // The expected bytes come from the same engine, used by one thread at a time. Comparing
        // with them leaves concurrency as the difference between the runs.
        std::vector<Frame> alone_a, alone_b;
        int failures = 0;
        interpolate_pairs(engine.get(), 100, &alone_a, &failures);
        interpolate_pairs(engine.get(), 200, &alone_b, &failures);

        std::vector<Frame> together_a, together_b;
        // The threads receive raw pointers to the engine and to these local vectors, so both joins
        // must come before the results are read or the locals go out of scope.
        std::thread a(interpolate_pairs, engine.get(), 100, &together_a, &failures);
        std::thread b(interpolate_pairs, engine.get(), 200, &together_b, &failures);
        a.join();
        b.join();

        EXPECT_EQ(failures, 0);
        ASSERT_EQ(together_a.size(), alone_a.size());
        ASSERT_EQ(together_b.size(), alone_b.size());
        for (size_t i = 0; i < alone_a.size(); i++)
        {
            EXPECT_EQ(together_a[i].pixels, alone_a[i].pixels) << "generation " << generation << " pair " << i;
            EXPECT_EQ(together_b[i].pixels, alone_b[i].pixels) << "generation " << generation << " pair " << i;
        }
    }
}

TEST(LattixPrograms, ASecondEngineCompilesNothing)
{
    std::unique_ptr<Lattix> first = load_engine(4, true);
    // The counters belong to no engine, so the baseline is read after the first load. Earlier
    // tests in the process may already have compiled programs, which is why the next check asks
    // for at least 1 and not an exact number; without it, two zeros would pass as equal.
    const int programs = lattix_compile_count();
    const int warps = warp_compile_count();
    EXPECT_GE(programs, 1);

    std::unique_ptr<Lattix> second = load_engine(4, true);
    EXPECT_EQ(lattix_compile_count(), programs);
    EXPECT_EQ(warp_compile_count(), warps);

    // Both engines are still alive here, so this also shows that they can run side by side on the
    // shared programs.
    const Frame in0 = random_frame(30, 20, 5);
    const Frame in1 = random_frame(30, 20, 6);
    Frame a, b;
    ASSERT_EQ(run_lattix(*first, in0, in1, 0.5f, a), 0);
    ASSERT_EQ(run_lattix(*second, in0, in1, 0.5f, b), 0);
    EXPECT_EQ(a.pixels, b.pixels);
}

// A refused engine or pair: the call returns -1 and leaves the output alone.
void expect_refused(const Lattix& engine, int w0, int h0, int w1, int h1, const std::string& message)
{
    const Frame in0 = random_frame(w0, h0, 8);
    const Frame in1 = random_frame(w1, h1, 9);
    // The output has the size of the first input, so a refusal can come only from the second
    // input's size or from the engine itself. The 0x5a bytes reveal a partial write.
    std::vector<unsigned char> buffer((size_t)w0 * h0 * 3, 0x5a);
    ncnn::Mat in0image(w0, h0, (void*)in0.pixels.data(), (size_t)3u, 3);
    ncnn::Mat in1image(w1, h1, (void*)in1.pixels.data(), (size_t)3u, 3);
    ncnn::Mat outimage(w0, h0, (void*)buffer.data(), (size_t)3u, 3);

    ::testing::internal::CaptureStderr();
    const int ret = engine.process(in0image, in1image, 0.5f, outimage);
    // gtest allows one stderr capture at a time, so this one has to end before another begins;
    // callers must finish their own capture before they call this helper.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, -1);
    EXPECT_NE(err.find(message), std::string::npos) << err;
    // Checking the bytes alone would miss an output Mat redirected to other memory, as happens for
    // the time steps 0 and 1, so the pointer is checked as well.
    EXPECT_EQ(outimage.data, (void*)buffer.data());
    EXPECT_EQ(buffer, std::vector<unsigned char>((size_t)w0 * h0 * 3, 0x5a));
}

// One spoiled file and the step of the load that must report it. The name serves both as the gtest
// case name and as part of the scratch directory, so it must be unique and made of letters, digits
// and underscores.
struct LoadFailure
{
    const char* name;
    int generation;
    const char* file;     // the file to spoil
    const char* contents; // null: remove it
    // Only the start of the expected line; the test appends the path and "failed", giving for
    // example "_wfopen <dir>/flownet.param failed".
    const char* message;
};

class LattixLoad : public ::testing::TestWithParam<LoadFailure>
{
};

TEST_P(LattixLoad, IsReportedAndTheEngineRefusesToRun)
{
    const LoadFailure& f = GetParam();
    const std::string dir = copy_fixture(f.generation, f.name);
    const std::string path = dir + "/" + f.file;
    // Null is what selects removal, so the open fails; with a string the file still exists and the
    // failure moves on to parsing or reading weights.
    if (f.contents)
        write_file(path, f.contents);
    else
        std::filesystem::remove(path);

    // Built directly, because load_engine would record the intended load failure as a test
    // failure.
    Lattix engine(0, false, false, false, 1, f.generation == 2, f.generation == 4, 32);
    ::testing::internal::CaptureStderr();
    const int ret = engine.load(wide_from_bytes(dir));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, -1);
    EXPECT_NE(err.find(std::string(f.message) + " " + path + " failed"), std::string::npos) << err;

    // Both inputs are 16 x 8, so the sizes give no reason to refuse and the message must come from
    // the failed load.
    expect_refused(engine, 16, 8, 16, 8, "without a loaded model");
    std::filesystem::remove_all(dir);
}

// The cases cover each step that can fail: a removed file stops at the open, a bad .param at the
// parse, and a .bin too short for its network at the weights. The unknown_layer text is laid out
// like a real .param and fails on its layer type.
const LoadFailure load_failures[] = {
    {"no_flownet_param", 1, "flownet.param", nullptr, "_wfopen"},
    {"no_context_bin", 1, "contextnet.bin", nullptr, "_wfopen"},
    {"no_v4_bin", 4, "flownet.bin", nullptr, "_wfopen"},
    {"garbage_param", 2, "fusionnet.param", "not a model\n", "load_param"},
    {"unknown_layer", 4, "flownet.param", "7767517\n2 2\nInput in0 0 1 in0\nNoSuchLayer x 1 1 in0 out0\n", "load_param"},
    {"short_bin", 1, "flownet.bin", "abc", "load_model"},
    {"empty_v4_bin", 4, "flownet.bin", "", "load_model"},
};

INSTANTIATE_TEST_SUITE_P(Failures, LattixLoad, ::testing::ValuesIn(load_failures),
                         [](const ::testing::TestParamInfo<LoadFailure>& info) { return std::string(info.param.name); });

// Unlike LoadFailure, this spoils several files at once and fixes the complete list of reported
// lines, so a missing, extra, repeated or misplaced report fails the case.
struct LoadReport
{
    const char* name;
    int generation;
    std::vector<std::pair<const char*, const char*>> spoiled; // file, contents (null: removed)
    std::vector<std::string> lines; // "@" stands for the model directory
};

// gtest finds this through the argument's namespace, so it must stay in the same one as
// LoadReport; otherwise a failing case is printed as raw bytes.
void PrintTo(const LoadReport& r, std::ostream* os)
{
    *os << r.name;
}

class LattixLoadReport : public ::testing::TestWithParam<LoadReport>
{
};

// Loading goes on past a file that fails, so that every file that is
// missing or does not load is reported once, in the order of the files; the
// weights of a network whose structure did not load are only opened.
TEST_P(LattixLoadReport, EveryFailingFileOnceInOrder)
{
    const LoadReport& r = GetParam();
    const std::string dir = copy_fixture(r.generation, r.name);
    for (const auto& spoiled : r.spoiled)
    {
        if (spoiled.second)
            write_file(dir + "/" + spoiled.first, spoiled.second);
        else
            std::filesystem::remove(dir + "/" + spoiled.first);
    }

    Lattix engine(0, false, false, false, 1, r.generation == 2, r.generation == 4, 32);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(engine.load(wide_from_bytes(dir)), -1);
    const std::string err = ::testing::internal::GetCapturedStderr();

    // our lines; ncnn adds its own about a file that does not parse
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
    {
        // The three starts exclude one another, so a line is collected at most once. The trailing
        // space ties the match to the whole word.
        for (const char* start : {"_wfopen ", "load_param ", "load_model "})
        {
            if (line.compare(0, strlen(start), start) == 0)
                lines.push_back(line);
        }
    }
    std::vector<std::string> want;
    // The line is taken by value because replace edits it and the case is const. Each expected
    // line needs an "@": without one, find returns npos and replace throws.
    for (std::string line : r.lines)
        want.push_back(line.replace(line.find('@'), 1, dir));
    EXPECT_EQ(lines, want) << err;
    std::filesystem::remove_all(dir);
}

const char* const not_a_model = "not a model\n";

const LoadReport load_reports[] = {
    {"empty_gen2",
     2,
     {{"flownet.param", nullptr}, {"flownet.bin", nullptr}, {"contextnet.param", nullptr},
      {"contextnet.bin", nullptr}, {"fusionnet.param", nullptr}, {"fusionnet.bin", nullptr}},
     {"_wfopen @/flownet.param failed", "_wfopen @/flownet.bin failed", "_wfopen @/contextnet.param failed",
      "_wfopen @/contextnet.bin failed", "_wfopen @/fusionnet.param failed", "_wfopen @/fusionnet.bin failed"}},
    {"empty_gen4",
     4,
     {{"flownet.param", nullptr}, {"flownet.bin", nullptr}},
     {"_wfopen @/flownet.param failed", "_wfopen @/flownet.bin failed"}},
    // the weights of a network whose structure did not load are not loaded
    {"bad_param_short_bin",
     1,
     {{"flownet.param", not_a_model}, {"flownet.bin", "abc"}, {"contextnet.param", nullptr},
      {"contextnet.bin", nullptr}},
     {"load_param @/flownet.param failed", "_wfopen @/contextnet.param failed", "_wfopen @/contextnet.bin failed"}},
    {"bad_param_missing_bin",
     2,
     {{"fusionnet.param", not_a_model}, {"fusionnet.bin", nullptr}},
     {"load_param @/fusionnet.param failed", "_wfopen @/fusionnet.bin failed"}},
};

INSTANTIATE_TEST_SUITE_P(Files, LattixLoadReport, ::testing::ValuesIn(load_reports),
                         [](const ::testing::TestParamInfo<LoadReport>& info) { return std::string(info.param.name); });

// A plain TEST may share the name LattixLoad with the parameterized fixture because those cases
// are registered under the prefix "Failures/", which makes them a different suite.
TEST(LattixLoad, GenerationFourNeedsOnlyTheFlowNetwork)
{
    const std::string dir = copy_fixture(4, "v4_alone");
    // If the fixture did contain a context network, a successful load would prove nothing about
    // needing only the flow network.
    ASSERT_FALSE(std::filesystem::exists(dir + "/contextnet.param"));

    Lattix engine(0, false, false, false, 1, false, true, 32);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(engine.load(wide_from_bytes(dir)), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("failed"), std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST(LattixLoad, LongPathsAreCutTo255Characters)
{
    // This directory is not created. Its 300 letters make the path longer than 255 whatever the
    // temporary directory is, so the cut falls before "/flownet.param" and the file name is absent
    // from the message.
    const std::string dir = ::testing::TempDir() + std::string(300, 'd');
    std::string expected = dir + "/flownet.param";
    expected.resize(255);

    Lattix engine(0, false, false, false, 1, false, true, 32);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(engine.load(wide_from_bytes(dir)), -1);
    // Having " failed" directly after the cut path pins the length: a path one character longer or
    // shorter would not match.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("_wfopen " + expected + " failed\n"), std::string::npos);
}

TEST(LattixProcess, RefusesInputsOfDifferentSizes)
{
    for (int generation : {1, 4})
    {
        std::unique_ptr<Lattix> engine = load_engine(generation);
        // 40 x 30 and 30 x 40 both hold 1200 pixels, so comparing pixel counts would not tell them
        // apart. In the next pair, 40 and 41 both round up to a padded width of 64, so the check
        // has to use the unpadded sizes.
        expect_refused(*engine, 40, 30, 30, 40, "input sizes differ, 40 x 30 and 30 x 40");
        expect_refused(*engine, 40, 30, 41, 30, "input sizes differ, 40 x 30 and 41 x 30");
    }
}

TEST(LattixProcess, RefusesAnOutputOfAnotherSize)
{
    std::unique_ptr<Lattix> engine = load_engine(1);
    const Frame in = random_frame(16, 16, 1);
    // Sized for 8 x 16 pixels, 384 bytes, where a 16 x 16 frame needs 768: the refusal has to come
    // before any output is written. The same image is passed twice so that the input sizes agree.
    std::vector<unsigned char> buffer(8 * 16 * 3, 1);
    ncnn::Mat image(16, 16, (void*)in.pixels.data(), (size_t)3u, 3);
    ncnn::Mat outimage(8, 16, (void*)buffer.data(), (size_t)3u, 3);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(engine->process(image, image, 0.5f, outimage), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("must hold 16 x 16 pixels"), std::string::npos);
    EXPECT_EQ(buffer, std::vector<unsigned char>(8 * 16 * 3, 1));
}

TEST(LattixProcess, FailsTheFrameWhenANetworkBlobHasTheWrongSize)
{
    for (int generation : {1, 2, 4})
    {
        for (bool temporal_tta : {false, true})
        {
            // The defective model still loads, so the fault appears only when a frame runs. 40 x
            // 30 is padded to 64 x 32, and half of that is the 32 x 16 in the message. Generation
            // 4 has just the flow network, while the older ones end in the fusion network.
            std::unique_ptr<Lattix> engine = load_engine(generation, temporal_tta, FIXTURE_HALF_SIZE_OUTPUT);
            expect_refused(*engine, 40, 30, 40, 30, generation == 4 ? "flownet output is 32 x 16 x 3" : "fusionnet output is 32 x 16 x 3");
        }
    }
}

// A frame too large for the device is refused before anything is allocated
// (ncnn's allocator does not survive a buffer the driver refuses). The
// inputs are zero pages never touched: nothing is read either.
TEST(LattixProcess, RefusesAFrameTooLargeForTheDevice)
{
    // The two cases aim at different limits. 4800 x 4700 pads to 4800 x 4704, where three
    // half-precision planes take 135,475,200 bytes, just above 128 MiB (134,217,728). 3300 x 3100
    // pads to 3328 x 3104, where they take 61,980,672 bytes, well below it, so there the total is
    // what counts.
    struct Huge
    {
        int generation;
        bool temporal_tta;
        int w;
        int h;
        const char* message;
    };
    // lavapipe: a 1024 MB budget, buffers of at most 128 MB
    const Huge cases[] = {
        {1, false, 4800, 4700, "more than the device binds"},
        {4, true, 3300, 3100, "more than the device's"},
    };
    for (const Huge& c : cases)
    {
        std::unique_ptr<Lattix> engine = load_engine(c.generation, c.temporal_tta);
        const size_t size = (size_t)c.w * c.h * 3;
        // One block holds both inputs and the output, at offsets 0, size and 2 * size. The Mats
        // only borrow it, so it is freed by hand after the last use.
        unsigned char* pixels = (unsigned char*)calloc(3, size);
        ASSERT_TRUE(pixels);
        ncnn::Mat in0image(c.w, c.h, pixels, (size_t)3u, 3);
        ncnn::Mat in1image(c.w, c.h, pixels + size, (size_t)3u, 3);
        ncnn::Mat outimage(c.w, c.h, pixels + 2 * size, (size_t)3u, 3);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(engine->process(in0image, in1image, 0.5f, outimage), -1);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        free(pixels);
    }
}

} // namespace
