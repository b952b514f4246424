// The file pipeline's side of the run's memory: what a frame reserves
// before its files are read covers what loading it takes, a frame that its
// call refused gives its room back, and the run's budget leaves the threads
// about to start their share.
#include <gtest/gtest.h>

#include <ctype.h>
#include <fcntl.h>
#include <limits.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data_cap.h"
#include "heap_meter.h"
#include "image_codec.h"
#include "image_variants.h"
#include "job_lists.h"
#include "lattix.h"
#include "lattix_fixtures.h"
#include "pipeline_file.h"
#include "read_file.h"
#include "run_memory.h"
#include "run_process.h"
#include "scratch_dir.h"
#include "task.h"
#include "unicode.h"

namespace {

const double MB = 1024.0 * 1024.0;

struct LoadCase
{
    const char* input; // an image variant
    const char* output;
    float timestep; // 0 or 1: the frame copies an input
};

void PrintTo(const LoadCase& c, std::ostream* os)
{
    *os << c.input << " -> " << c.output << " at " << c.timestep;
}

class LoaderMemory : public ::testing::TestWithParam<LoadCase>
{
protected:
    ScratchDir dir;
};

// One pair through the loader on a budget that holds everything: the most
// the heap held while the loader read, decoded and queued the frame is no
// more than what the frame had reserved by then (a copy's output buffer
// aside: it is never touched). Decoders that work in more than the pictures
// they make show a reservation made only once they are done; a PNG output
// adds little to hide it. Once decoded, the frame holds only what it keeps
// to its saving: its reservation shrinks to that.
TEST_P(LoaderMemory, AFrameReservesWhatItsLoadingTakesFirst)
{
    if (!heap_meter_available())
        GTEST_SKIP() << "the heap meter is not built into sanitizer builds";
    const LoadCase& c = GetParam();
    const ImageVariant* variant = 0;
    for (const ImageVariant& v : image_variants())
    {
        if (std::string(v.name) == c.input)
            variant = &v;
    }
    ASSERT_NE(variant, nullptr);
    dir.write("a", variant->make(1200, 800));
    dir.write("b", variant->make(1200, 800));

    FileJobs jobs;
    ASSERT_EQ(build_two_image_jobs(dir.wide("a"), dir.wide("b"), dir.wide(std::string("out.") + c.output),
                                   c.timestep, jobs),
              0);
    MemoryAdmission admission(1e15, 0, false);
    RunMemory memory;
    memory.admission = &admission;
    LoaderArgs args;
    args.jobs_load = 1;
    args.jobs = &jobs;
    args.memory = &memory;

    const size_t before = heap_bytes_in_use();
    heap_reset_peak();
    load(&args);
    const double peak = (double)(heap_peak_bytes() - before);

    Task task;
    toproc.take(task);
    EXPECT_FALSE(task.outimage.empty());
    const bool copies = c.timestep == 0.f || c.timestep == 1.f;
    const double untouched = copies ? 3.0 * 1200 * 800 : 0.0;
    EXPECT_LE(peak, admission.most_frame_bytes() + untouched);
    const std::wstring ext = wide_from_bytes(c.output);
    EXPECT_EQ(admission.frame_bytes(), file_frame_bytes(1200, 800, ext, !copies));
    free(task.in0image.data);
    free(task.in1image.data);
    task.outimage.release();
    release_frame(&memory, task.reservation);
    EXPECT_EQ(admission.frame_bytes(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoaderMemory,
                         ::testing::Values(LoadCase{"gif", "png", 0.5f}, LoadCase{"webp lossless", "png", 0.5f},
                                           LoadCase{"jpeg cmyk progressive", "png", 0.5f},
                                           LoadCase{"png rgba16", "jpg", 0.5f}, LoadCase{"tga 32", "webp", 0.5f},
                                           LoadCase{"gif", "png", 0.f}, LoadCase{"jpeg cmyk progressive", "jpg", 1.f}),
                         [](const ::testing::TestParamInfo<LoadCase>& info) {
                             std::string name = std::string(info.param.input) + "_to_" + info.param.output
                                                + (info.param.timestep == 0.5f ? "" : "_copy");
                             for (char& c : name)
                                 c = isalnum((unsigned char)c) ? c : '_';
                             return name;
                         });

// A frame the CPU engine refuses for memory is released by its processing
// thread, so that the frames after it get the room it held.
TEST(ProcessorMemory, ARefusedFrameGivesItsRoomBack)
{
    std::unique_ptr<Lattix> engine(new Lattix(-1, false, false, false, 1, false, true, 32));
    ASSERT_EQ(engine->load(wide_from_bytes(lattix_fixture_directory(4))), 0);

    // room for the frame, not for its call beside it
    const int w = 64, h = 48;
    const double frame = file_frame_bytes(w, h, L"png");
    RunMemory memory;
    memory.cpu_engines.push_back(engine.get());
    const double need = frame_call_need(memory, w, h);
    ASSERT_GT(need, 0);
    MemoryAdmission admission(frame + need / 2, 0, false);
    engine->set_memory_admission(&admission);
    memory.admission = &admission;

    const Frame in0 = random_frame(w, h, 1), in1 = random_frame(w, h, 2);
    Task task;
    task.id = 1;
    task.outpath = L"refused.png";
    task.timestep = 0.5f;
    task.in0image = ncnn::Mat(w, h, malloc(in0.pixels.size()), (size_t)3u, 3);
    task.in1image = ncnn::Mat(w, h, malloc(in1.pixels.size()), (size_t)3u, 3);
    memcpy(task.in0image.data, in0.pixels.data(), in0.pixels.size());
    memcpy(task.in1image.data, in1.pixels.data(), in1.pixels.size());
    task.outimage.create(w, h, (size_t)3u, 3);
    reserve_file_frame(&memory, task.reservation, w, h, L"png", 0.5f);
    EXPECT_EQ(admission.frame_bytes(), frame);

    ProcessorArgs args;
    args.engine = engine.get();
    args.memory = &memory;
    Task end;
    end.id = END_TASK_ID;
    toproc.put(task);
    toproc.put(end);
    ::testing::internal::CaptureStderr();
    proc(&args);
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_NE(err.find("interpolate refused.png failed"), std::string::npos) << err;
    EXPECT_EQ(admission.frame_bytes(), 0);
    engine->set_memory_admission(0);
}

// A picture of w x h black pixels as a PNG of a few KB.
bool write_black_png(const ScratchDir& dir, const std::string& name, int w, int h)
{
    const std::vector<unsigned char> pixels((size_t)w * h * 3, 0);
    return wic_encode_image(dir.wide(name), w, h, 3, pixels.data()) == 1;
}

// A GIF whose logical screen is w x h and whose one image is a pixel in its
// corner: 35 bytes that decode to w x h pixels.
std::vector<unsigned char> corner_gif(int w, int h)
{
    return {'G', 'I', 'F', '8', '9', 'a', (unsigned char)w, (unsigned char)(w >> 8), (unsigned char)h,
            (unsigned char)(h >> 8), 0x80, 0, 0, 0, 0, 0, 255, 255, 255, ',', 0, 0, 0, 0, 1, 0, 1, 0, 0,
            2, 2, 0x44, 0x01, 0, ';'};
}

// Loads the one job of a and b into out at timestep with a loader of the
// file modes, on this thread.
void load_pair(const ScratchDir& dir, const char* a, const char* b, float timestep, RunMemory* memory)
{
    FileJobs jobs;
    ASSERT_EQ(build_two_image_jobs(dir.wide(a), dir.wide(b), dir.wide("out.png"), timestep, jobs), 0);
    LoaderArgs args;
    args.jobs_load = 1;
    args.jobs = &jobs;
    args.memory = memory;
    load(&args);
}

// The Task the loader queued, if it queued one: an end Task put behind it
// tells.
bool take_queued(Task& task)
{
    Task end;
    end.id = END_TASK_ID;
    toproc.put(end);
    toproc.take(task);
    if (task.id == END_TASK_ID)
        return false;
    Task rest;
    toproc.take(rest);
    return true;
}

void free_task(RunMemory* memory, Task& task)
{
    free(task.in0image.data);
    free(task.in1image.data);
    task.outimage.release();
    release_frame(memory, task.reservation);
}

// Runs load on a thread of its own while another frame holds room; gives
// that room back after ten seconds at most. Returns whether load had to
// wait for it.
template <class Load>
bool waits_for_the_other_frame(MemoryAdmission& admission, FrameReservation& other, Load load)
{
    std::atomic<bool> done(false);
    std::thread loader([&]() {
        load();
        done = true;
    });
    for (int i = 0; i < 1000 && !done; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool waited = !done;
    admission.release_frame(other);
    loader.join();
    return waited;
}

struct RefusalCase
{
    const char* name;
    const char* files; // "black": 2000 x 1500 PNGs; "gif": GIFs of 35 bytes declaring 4000 x 3000; "missing"
    float timestep;
    bool gpu_entry; // beside the CPU entry
    double budget;  // MB
    bool refused;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class FrameRefusal : public ::testing::TestWithParam<RefusalCase>
{
protected:
    ScratchDir dir;
};

// A frame the run could never hold (its call beside it, its decoding) is
// refused before its files are read, and the loader goes on at once; a
// frame that only copies an input needs no call and never touches its
// output, so it is let through where the frame of a call is not, as is the
// frame of a call that a GPU entry may take, and a frame whose files do not
// open needs nothing. Another frame holds some of the budget meanwhile: none
// of them waits for it.
TEST_P(FrameRefusal, BeforeItsFilesAreRead)
{
    const RefusalCase& c = GetParam();
    std::unique_ptr<Lattix> engine(new Lattix(-1, false, false, false, 1, false, true, 32));
    ASSERT_EQ(engine->load(wide_from_bytes(lattix_fixture_directory(4))), 0);
    if (std::string(c.files) == "black")
    {
        ASSERT_TRUE(write_black_png(dir, "a", 2000, 1500));
        ASSERT_TRUE(write_black_png(dir, "b", 2000, 1500));
    }
    else if (std::string(c.files) == "gif")
    {
        dir.write("a", corner_gif(4000, 3000));
        dir.write("b", corner_gif(4000, 3000));
    }

    // a copy of 2000 x 1500 takes some 21 MB (the second picture decoded
    // beside the first), 27 MB where its output counted, as the frame of a
    // call holds; the call takes over 500 MB
    MemoryAdmission admission(c.budget * MB, 0, false);
    RunMemory memory;
    memory.cpu_engines.push_back(engine.get());
    memory.gpu_entries = c.gpu_entry;
    memory.admission = &admission;
    ASSERT_GT(frame_call_need(memory, 2000, 1500), 100 * MB);
    // (the frame of a call beyond the budget goes only alone, for a GPU
    // entry to take)
    FrameReservation other;
    if (!c.gpu_entry)
        admission.reserve_frame(other, 1 * MB, 0);

    // a decoder that made the picture would take it whole here
    DataCap cap((size_t)1 << 30);
    const size_t before = heap_bytes_in_use();
    heap_reset_peak();
    ::testing::internal::CaptureStderr();
    const bool waited =
        waits_for_the_other_frame(admission, other, [&]() { load_pair(dir, "a", "b", c.timestep, &memory); });
    const std::vector<std::string> lines = split_lines(::testing::internal::GetCapturedStderr());
    const double peak = (double)(heap_peak_bytes() - before);
    EXPECT_FALSE(waited);

    Task task;
    const bool queued = take_queued(task);
    if (queued)
        free_task(&memory, task);
    EXPECT_EQ(admission.frame_bytes(), 0);

    if (c.refused)
    {
        EXPECT_FALSE(queued);
        ASSERT_EQ(lines.size(), 2u);
        const std::string size = std::string(c.files) == "gif" ? "4000 x 3000" : "2000 x 1500";
        double need = 0, available = 0;
        EXPECT_EQ(sscanf(lines[0].c_str(),
                         ("lattix interpolation of a " + size + " frame needs about %lf MB of memory, more than the "
                                                                  "%lf MB available")
                             .c_str(),
                         &need, &available),
                  2)
            << lines[0];
        EXPECT_EQ(available, c.budget);
        EXPECT_EQ(lines[1], "interpolate " + dir.path("out.png") + " failed");
        if (heap_meter_available())
        {
            EXPECT_LT(peak, 1 * MB) << "the files were read";
        }
    }
    else if (std::string(c.files) == "missing")
    {
        EXPECT_FALSE(queued);
        EXPECT_EQ(lines, std::vector<std::string>({"decode image " + dir.path("a") + " failed",
                                                   "decode image " + dir.path("b") + " failed"}));
    }
    else
    {
        EXPECT_TRUE(queued);
        EXPECT_TRUE(lines.empty()) << lines[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameRefusal,
                         ::testing::Values(RefusalCase{"ACallBeyondTheBudget", "black", 0.5f, false, 30, true},
                                           RefusalCase{"ACallAGpuEntryMayTake", "black", 0.5f, true, 30, false},
                                           RefusalCase{"ACopyNeedsNoCall", "black", 0.f, false, 25, false},
                                           RefusalCase{"ACopyOfTheOtherInput", "black", 1.f, false, 25, false},
                                           RefusalCase{"ADecodingBeyondTheBudget", "gif", 1.f, false, 25, true},
                                           RefusalCase{"ADecodingBeyondTheBudgetOfAnyEntry", "gif", 0.5f, true, 25, true},
                                           RefusalCase{"FilesThatDoNotOpenNeedNothing", "missing", 0.5f, false, 25, false}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                             return std::string(info.param.name);
                         });

// An input that opens but cannot be looked at ahead (a pipe) may take as
// much as any: its frame is read only once nothing else is held. The
// pipe's writer sees when it is opened for reading.
TEST(PipeInput, IsReadOnlyWhileNothingElseIsHeld)
{
    ScratchDir dir;
    ASSERT_EQ(mkfifo(dir.path("a").c_str(), 0600), 0);
    ASSERT_TRUE(write_black_png(dir, "b", 64, 48));
    ASSERT_TRUE(write_black_png(dir, "png", 64, 48));
    const std::string png = read_file(dir.path("png"));

    MemoryAdmission admission(1e12, 0, false);
    RunMemory memory;
    memory.admission = &admission;
    FrameReservation other;
    admission.reserve_frame(other, 1 * MB, 0);

    std::atomic<bool> opened(false);
    std::thread writer([&]() {
        const int fd = open(dir.path("a").c_str(), O_WRONLY);
        opened = true;
        if (fd >= 0)
        {
            EXPECT_EQ(write(fd, png.data(), png.size()), (ssize_t)png.size());
            close(fd);
        }
    });
    std::thread loader([&]() { load_pair(dir, "a", "b", 0.5f, &memory); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(opened) << "the pipe was read while another frame was held";
    admission.release_frame(other);
    loader.join();
    if (!opened)
        close(open(dir.path("a").c_str(), O_RDONLY | O_NONBLOCK)); // lets the writer go
    writer.join();

    Task task;
    ASSERT_TRUE(take_queued(task));
    EXPECT_EQ(task.in0image.w, 64);
    free_task(&memory, task);
}

struct ChangedFile
{
    const char* name;
    std::vector<unsigned char> (*before)(); // empty: no file
    std::vector<unsigned char> (*after)();
};

void PrintTo(const ChangedFile& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<unsigned char> no_file()
{
    return {};
}

std::vector<unsigned char> bmp_100()
{
    return make_bmp(100, 100, 24, test_pixels(100, 100, 3), false);
}

// longer than the BMP, less to decode
std::vector<unsigned char> png_50_padded()
{
    std::vector<unsigned char> png = make_png({50, 50, PNG_COLOR_TYPE_RGB, 8, false, test_pixels(150, 50, 1), {}, {}});
    png.resize(png.size() + 40000, 0);
    return png;
}

std::vector<unsigned char> png_400()
{
    return make_png({400, 400, PNG_COLOR_TYPE_RGB, 8, false, test_pixels(1200, 400, 1), {}, {}});
}

// shorter than the BMP, far more to decode
std::vector<unsigned char> flat_png_1000()
{
    return make_png({1000, 1000, PNG_COLOR_TYPE_RGB, 8, false, std::vector<unsigned char>(3000 * 1000, 0), {}, {}});
}

class ChangedSinceSeen : public ::testing::TestWithParam<ChangedFile>
{
protected:
    ScratchDir dir;
};

// A file that changed since it was looked at is read no further than it was
// seen, and decoded only within the figure of what was seen: it fails, where
// it would decode had it not been seen before.
TEST_P(ChangedSinceSeen, IsNotDecoded)
{
    const ChangedFile& c = GetParam();
    if (!c.before().empty())
        dir.write("in", c.before());
    ImageFileInfo info;
    inspect_image_file(dir.wide("in"), &info);
    ASSERT_TRUE(info.known);
    dir.write("in", c.after());

    ncnn::Mat image;
    ASSERT_EQ(decode_image(dir.wide("in"), image), 0);
    free(image.data);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(decode_image(dir.wide("in"), image, &info), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "decode image " + dir.path("in") + " failed\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangedSinceSeen,
                         ::testing::Values(ChangedFile{"LongerWithinTheFigure", bmp_100, png_50_padded},
                                           ChangedFile{"LargerPicture", bmp_100, png_400},
                                           ChangedFile{"SmallerFileOfALargerPicture", bmp_100, flat_png_1000},
                                           ChangedFile{"WhereNoneWas", no_file, bmp_100}),
                         [](const ::testing::TestParamInfo<ChangedFile>& info) {
                             return std::string(info.param.name);
                         });

// The loader decodes within what it looked at before it reserved: the files
// replaced by larger pictures while it waits for room are refused.
TEST(LoaderMemory, DecodesNoMoreThanItLookedAt)
{
    ScratchDir dir;
    ASSERT_TRUE(write_black_png(dir, "a", 64, 48));
    ASSERT_TRUE(write_black_png(dir, "b", 64, 48));

    // room for the other frame, not for both
    MemoryAdmission admission(4 * MB, 0, false);
    RunMemory memory;
    memory.admission = &admission;
    FrameReservation other;
    admission.reserve_frame(other, 3.5 * MB, 0);

    ::testing::internal::CaptureStderr();
    std::thread loader([&]() { load_pair(dir, "a", "b", 0.5f, &memory); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    dir.write("a", png_400());
    dir.write("b", png_400());
    admission.release_frame(other);
    loader.join();
    const std::vector<std::string> lines = split_lines(::testing::internal::GetCapturedStderr());

    Task task;
    const bool queued = take_queued(task);
    if (queued)
        free_task(&memory, task);
    EXPECT_FALSE(queued);
    EXPECT_EQ(lines, std::vector<std::string>({"decode image " + dir.path("a") + " failed",
                                               "decode image " + dir.path("b") + " failed"}));
    EXPECT_EQ(admission.frame_bytes(), 0);
}

struct BudgetCase
{
    const char* name;
    double resident;      // MB the process may still fill
    double address_space; // MB below its address-space limit
    double data;          // MB below its data limit
    ThreadShare share;    // in bytes
    double budget;        // MB
};

void PrintTo(const BudgetCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunBudget : public ::testing::TestWithParam<BudgetCase>
{
};

// Each thread about to start takes some 2 MB of memory, its stack and guard
// page of address space, and its stack of data; the heap arena still to
// come takes its address space once for all of them, where the mapping it
// is made from still fits.
TEST_P(RunBudget, LeavesTheThreadsTheirShare)
{
    const BudgetCase& c = GetParam();
    MemoryHeadroom room;
    room.resident = (uint64_t)(c.resident * MB);
    room.below_address_limit = (uint64_t)(c.address_space * MB);
    room.below_data_limit = (uint64_t)(c.data * MB);
    room.address_space = std::min(room.below_address_limit, room.below_data_limit);
    EXPECT_DOUBLE_EQ(run_budget(room, c.share), c.budget * MB);
}

const double NO_LIMIT = 1e12;

// threads with stacks of 8 MB and guard pages of 4 KB, and the arena
ThreadShare threads_of_8_mb(int threads, bool arena_to_come)
{
    return ThreadShare{threads, threads * 8 * MB, threads * 4096.0, arena_to_come ? 64 * MB : 0.0};
}

INSTANTIATE_TEST_SUITE_P(Cases, RunBudget, ::testing::Values(
    BudgetCase{"Memory", 1000, NO_LIMIT, NO_LIMIT, threads_of_8_mb(5, false), 990},
    BudgetCase{"AddressSpace", 4000, 2000, NO_LIMIT, threads_of_8_mb(5, false), 2000 - 40 - 5 / 256.0},
    BudgetCase{"AddressSpaceOfManyThreads", 8000, 3000, NO_LIMIT, threads_of_8_mb(40, false), 3000 - 320 - 40 / 256.0},
    BudgetCase{"ArenaToCome", 4000, 2000, NO_LIMIT, threads_of_8_mb(10, true), 2000 - 80 - 10 / 256.0 - 64},
    // beside the stacks, room for the arena's 64 MB but not for the 128 MB
    // it is made from: it is not made
    BudgetCase{"ArenaThatCannotBeMade", 4000, 200, NO_LIMIT, threads_of_8_mb(10, true), 200 - 80 - 10 / 256.0},
    BudgetCase{"ArenaJustMade", 4000, 208 + 10 / 256.0, NO_LIMIT, threads_of_8_mb(10, true), 64},
    // neither guard pages nor the arena's reserve count against a data limit
    BudgetCase{"Data", 4000, NO_LIMIT, 300, threads_of_8_mb(10, true), 220},
    BudgetCase{"DataBelowAddressSpace", 4000, 400, 300, threads_of_8_mb(10, true), 220},
    BudgetCase{"AddressSpaceBelowData", 4000, 300, 400, threads_of_8_mb(10, true), 300 - 80 - 10 / 256.0 - 64},
    BudgetCase{"NothingLeft", 1000, 700, NO_LIMIT, threads_of_8_mb(100, true), 0}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

struct ThreadsCase
{
    const char* name;
    ThreadCounts counts;
    std::vector<int> workers; // each entry's team
    int team_limit;
    int64_t own;
    int64_t members;
};

void PrintTo(const ThreadsCase& c, std::ostream* os)
{
    *os << c.name;
}

class ThreadsToStartCount : public ::testing::TestWithParam<ThreadsCase>
{
};

// The threads a run starts after the budget is taken, as the pipeline
// starts them: the loader (or the stream reader), each entry's processing
// threads, the savers (or the stream writer), and the members of the
// loader's team and of each CPU entry's teams beside the thread that runs
// them.
TEST_P(ThreadsToStartCount, AsThePipelineStartsThem)
{
    const ThreadsCase& c = GetParam();
    const ThreadsToStart threads = count_threads_to_start(c.counts, c.workers, c.team_limit);
    EXPECT_EQ(threads.own, c.own);
    EXPECT_EQ(threads.members, c.members);
}

const int NO_TEAM_LIMIT = INT_MAX;

INSTANTIATE_TEST_SUITE_P(Cases, ThreadsToStartCount, ::testing::Values(
    ThreadsCase{"GpuEntry", {false, 1, {2}, {false}, 2}, {1}, NO_TEAM_LIMIT, 5, 0},
    ThreadsCase{"CpuEntryWorkers", {false, 1, {1}, {true}, 1}, {8}, NO_TEAM_LIMIT, 3, 7},
    ThreadsCase{"LoaderTeam", {false, 8, {1}, {true}, 8}, {8}, NO_TEAM_LIMIT, 10, 14},
    ThreadsCase{"GpuAndCpuEntries", {false, 2, {2, 1, 1}, {false, true, true}, 3}, {1, 4, 2}, NO_TEAM_LIMIT, 8, 5},
    ThreadsCase{"Stream", {true, 1, {1}, {true}, 1}, {2}, NO_TEAM_LIMIT, 3, 1},
    ThreadsCase{"StreamOnAGpu", {true, 4, {3}, {false}, 4}, {1}, NO_TEAM_LIMIT, 5, 0},
    ThreadsCase{"TeamsOfOne", {false, 8, {1, 1}, {true, true}, 1}, {8, 3}, 1, 4, 0},
    ThreadsCase{"TeamsWithinTheLimit", {false, 8, {1, 1}, {true, true}, 1}, {8, 3}, 3, 4, 6}),
    [](const ::testing::TestParamInfo<ThreadsCase>& info) { return std::string(info.param.name); });

} // namespace
