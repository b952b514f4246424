// The file pipeline's side of the run's memory: what a frame reserves
// before its files are read covers what loading it takes, a frame that its
// call refused gives its room back, and the run's budget leaves each thread
// about to start its share.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "heap_meter.h"
#include "image_variants.h"
#include "job_lists.h"
#include "lattix.h"
#include "lattix_fixtures.h"
#include "pipeline_file.h"
#include "run_memory.h"
#include "scratch_dir.h"
#include "task.h"
#include "unicode.h"

namespace {

const double MB = 1024.0 * 1024.0;

struct LoadCase
{
    const char* input; // an image variant
    const char* output;
};

void PrintTo(const LoadCase& c, std::ostream* os)
{
    *os << c.input << " -> " << c.output;
}

class LoaderMemory : public ::testing::TestWithParam<LoadCase>
{
protected:
    ScratchDir dir;
};

// One pair through the loader on a budget that holds everything: the most
// the heap held while the loader read, decoded and queued the frame is no
// more than what the frame had reserved by then. Decoders that work in more
// than the pictures they make show a reservation made only once they are
// done; a PNG output adds little to hide it.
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
    ASSERT_EQ(build_two_image_jobs(dir.wide("a"), dir.wide("b"), dir.wide(std::string("out.") + c.output), 0.5f, jobs),
              0);
    MemoryAdmission admission(1e15, 0, false);
    RunMemory memory;
    memory.admission = &admission;
    LoaderArgs args;
    args.jobs_load = 1;
    args.jobs = &jobs;
    args.memory = &memory;
    LoaderMemberArgs member;
    member.team = &args;
    member.member = 0;

    const size_t before = heap_bytes_in_use();
    heap_reset_peak();
    load(&member);
    const double peak = (double)(heap_peak_bytes() - before);

    Task task;
    toproc.take(task);
    EXPECT_FALSE(task.outimage.empty());
    EXPECT_LE(peak, admission.most_frame_bytes());
    free(task.in0image.data);
    free(task.in1image.data);
    task.outimage.release();
    release_frame(&memory, task.reservation);
    EXPECT_EQ(admission.frame_bytes(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoaderMemory,
                         ::testing::Values(LoadCase{"gif", "png"}, LoadCase{"webp lossless", "png"},
                                           LoadCase{"jpeg cmyk progressive", "png"}, LoadCase{"png rgba16", "jpg"},
                                           LoadCase{"tga 32", "webp"}),
                         [](const ::testing::TestParamInfo<LoadCase>& info) {
                             std::string name = std::string(info.param.input) + "_to_" + info.param.output;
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

struct BudgetCase
{
    const char* name;
    double resident;      // MB the process may still fill
    double address_space; // MB it may still map
    int threads;
    double budget; // MB
};

void PrintTo(const BudgetCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunBudget : public ::testing::TestWithParam<BudgetCase>
{
};

// Each thread about to start takes some 2 MB of memory and 72 MB of address
// space (its stack, an arena of the C library).
TEST_P(RunBudget, LeavesEachThreadItsShare)
{
    const BudgetCase& c = GetParam();
    MemoryHeadroom room;
    room.resident = (uint64_t)(c.resident * MB);
    room.address_space = (uint64_t)(c.address_space * MB);
    EXPECT_DOUBLE_EQ(run_budget(room, c.threads), c.budget * MB);
}

const double NO_LIMIT = 1e12;

INSTANTIATE_TEST_SUITE_P(Cases, RunBudget,
                         ::testing::Values(BudgetCase{"Memory", 1000, NO_LIMIT, 5, 990},
                                           BudgetCase{"AddressSpace", 4000, 2000, 5, 1640},
                                           BudgetCase{"AddressSpaceOfManyThreads", 8000, 3000, 40, 120},
                                           BudgetCase{"NothingLeft", 1000, 700, 10, 0}),
                         [](const ::testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

} // namespace
