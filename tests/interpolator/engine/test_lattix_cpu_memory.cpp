// The CPU engine's memory check: what a call is expected to need against
// what it holds, the refusal of a frame that needs more than is available
// (with a budget of the test's own, and under an address-space limit), and
// the cgroup figures of what is available, read from files the test writes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_memory.h"
#include "memory_admission.h"
#include "lattix.h"
#include "lattix_fixtures.h"
#include "available_memory.h"
#include "unicode.h"

namespace {

const double MB = 1024.0 * 1024.0;

// ---- the check and the fit, with figures of the test's own ----

struct Check
{
    double need;
    double available;
    bool refused;
};

TEST(CpuMemoryCheck, RefusesWhatNeedsMoreThanIsAvailable)
{
    const Check cases[] = {
        {100 * MB, 200 * MB, false},
        {200 * MB, 200 * MB, false},
        {200 * MB + 1, 200 * MB, true},
        {3072 * MB, 1024 * MB, true},
        {1, 0, true},
    };
    for (const Check& c : cases)
    {
        ::testing::internal::CaptureStderr();
        const int ret = check_cpu_frame_memory("interpolation", 3840, 2160, c.need, c.available);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, c.refused ? -1 : 0) << c.need << " " << c.available;
        EXPECT_EQ(err.empty(), !c.refused) << err;
    }

    ::testing::internal::CaptureStderr();
    check_cpu_frame_memory("spatial TTA", 3840, 2160, 3072 * MB, 1024 * MB);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "lattix spatial TTA of a 3840 x 2160 frame needs about 3072 MB "
                                                        "of memory, more than the 1024 MB available\n");
}

// Whole MB where they tell the figures apart, else the decimals it takes,
// and never 0 for a figure that is not.
TEST(CpuMemoryCheck, TheFiguresShowThatTheyDiffer)
{
    const struct
    {
        double need;
        double available;
        const char* figures;
    } cases[] = {
        {3072 * MB, 1024 * MB, "3072 MB of memory, more than the 1024"},
        {0.4 * MB, 0, "0.4 MB of memory, more than the 0.0"},
        {1000.4 * MB, 1000.2 * MB, "1000.4 MB of memory, more than the 1000.2"},
        {1000.43 * MB, 1000.41 * MB, "1000.43 MB of memory, more than the 1000.41"},
        {0.6 * MB, 0.3 * MB, "0.6 MB of memory, more than the 0.3"},
        {25756 * MB, 0.3 * MB, "25756.0 MB of memory, more than the 0.3"},
        {1, 0, "0.000001 MB of memory, more than the 0.000000"},
    };
    for (const auto& c : cases)
    {
        ::testing::internal::CaptureStderr();
        check_cpu_frame_memory("interpolation", 64, 48, c.need, c.available);
        const std::string expected =
            std::string("lattix interpolation of a 64 x 48 frame needs about ") + c.figures + " MB available\n";
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    }
}

struct Fit
{
    const char* name;
    double pixels1, peak1, pixels2, peak2;
    double fixed_bytes, bytes_per_pixel;
};

// The line through two peaks; without growth or with a line through a
// negative fixed part, never below either peak.
TEST(CpuMemoryFit, LineThroughTwoPeaks)
{
    const Fit cases[] = {
        {"line", 100, 1500, 400, 3000, 1000, 5},
        {"no growth", 100, 500, 400, 500, 375, 1.25},
        {"shrinking", 100, 600, 400, 500, 475, 1.25},
        {"steeper than a line", 100, 100, 400, 1000, 0, 3},
    };
    for (const Fit& f : cases)
    {
        const CpuMemoryFigures figures = fit_cpu_memory(f.pixels1, f.peak1, f.pixels2, f.peak2);
        EXPECT_DOUBLE_EQ(figures.fixed_bytes, f.fixed_bytes) << f.name;
        EXPECT_DOUBLE_EQ(figures.bytes_per_pixel, f.bytes_per_pixel) << f.name;
        EXPECT_GE(figures.fixed_bytes + figures.bytes_per_pixel * f.pixels1, f.peak1) << f.name;
        EXPECT_GE(figures.fixed_bytes + figures.bytes_per_pixel * f.pixels2, f.peak2) << f.name;
    }
    const CpuMemoryFigures line = {1000, 5};
    EXPECT_DOUBLE_EQ(cpu_call_bytes(line, 30, 20), 4000);
}

// ---- the engine ----

struct EngineFlags
{
    const char* name;
    int generation;
    bool spatial_tta;
    bool temporal_tta;
    bool half_res_flow;
    int size_multiple;
};

void PrintTo(const EngineFlags& f, std::ostream* os)
{
    *os << f.name;
}

const EngineFlags engine_flags[] = {
    {"gen1", 1, false, false, false, 32},
    {"gen1_u", 1, false, false, true, 32},
    {"gen1_x", 1, true, false, false, 32},
    {"gen2_z", 2, false, true, false, 32},
    {"gen2_xz", 2, true, true, false, 32},
    {"gen4", 4, false, false, false, 32},
    {"gen4_z_m128", 4, false, true, false, 128},
    {"gen4_x", 4, true, false, false, 32},
    {"gen4_xz_m64", 4, true, true, false, 64},
};

std::unique_ptr<Lattix> load_cpu_engine(const EngineFlags& f)
{
    std::unique_ptr<Lattix> engine(new Lattix(-1, f.spatial_tta, f.temporal_tta, f.half_res_flow, 2,
                                              f.generation == 2, f.generation == 4, f.size_multiple));
    EXPECT_EQ(engine->load(wide_from_bytes(lattix_fixture_directory(f.generation))), 0);
    return engine;
}

class LattixCpuMemory : public ::testing::TestWithParam<EngineFlags>
{
};

// What the engine expects a frame to need covers what a call on a frame of
// another size than the two it measured at load holds, and not by much more.
TEST_P(LattixCpuMemory, NeedCoversWhatACallHolds)
{
    const std::unique_ptr<Lattix> engine = load_cpu_engine(GetParam());
    // larger than both and of another shape
    const Frame in0 = random_frame(230, 150, 1);
    const Frame in1 = random_frame(230, 150, 2);
    const double held = (double)measure_cpu_call(*engine, in0, in1, 0.25f);
    const double need = cpu_frame_need(*engine, 230, 150);
    EXPECT_GT(held, 0);
    EXPECT_GE(need, held);
    EXPECT_LE(need, held * 1.1);
}

// A frame that needs more than the budget is refused before anything is
// made: one message, -1, the output untouched. With the budget at the need,
// the same frame is made, as process makes it.
TEST_P(LattixCpuMemory, FrameBeyondTheBudgetIsRefused)
{
    const EngineFlags& f = GetParam();
    const std::unique_ptr<Lattix> engine = load_cpu_engine(f);
    const int w = 70;
    const int h = 45;
    const Frame in0 = random_frame(w, h, 3);
    const Frame in1 = random_frame(w, h, 4);
    ncnn::Mat in0image(w, h, (void*)in0.pixels.data(), (size_t)3u, 3);
    ncnn::Mat in1image(w, h, (void*)in1.pixels.data(), (size_t)3u, 3);
    const double need = cpu_frame_need(*engine, w, h);
    ASSERT_GT(need, 0);

    std::vector<unsigned char> buffer((size_t)w * h * 3, 0x5a);
    ncnn::Mat outimage(w, h, (void*)buffer.data(), (size_t)3u, 3);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(process_cpu_with_budget(*engine, in0image, in1image, 0.25f, outimage, need - 1), -1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string what = f.spatial_tta ? "spatial TTA" : "interpolation";
    EXPECT_EQ(err.find("lattix " + what + " of a 70 x 45 frame needs about "), 0u) << err;
    EXPECT_NE(err.find(" MB of memory, more than the "), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_EQ(outimage.data, (void*)buffer.data());
    EXPECT_EQ(buffer, std::vector<unsigned char>((size_t)w * h * 3, 0x5a));

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(process_cpu_with_budget(*engine, in0image, in1image, 0.25f, outimage, need), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    Frame want;
    ASSERT_EQ(run_lattix(*engine, in0, in1, 0.25f, want), 0);
    EXPECT_EQ(buffer, want.pixels);
}

INSTANTIATE_TEST_SUITE_P(Lattix, LattixCpuMemory, ::testing::ValuesIn(engine_flags),
                         [](const ::testing::TestParamInfo<EngineFlags>& info) { return std::string(info.param.name); });

// Two CPU engines share a budget that holds one call and its frames, not
// two calls: each frame waits for its turn and is made as one engine alone
// makes it, and the calls never held more than the budget together. A frame
// larger than the budget alone is refused while the others go on.
TEST(LattixCpuAdmission, TwoEnginesTakeTurnsWithinABudgetForOneCall)
{
    const EngineFlags& f = engine_flags[5];
    std::unique_ptr<MemoryAdmission> budget; // outlives the engines
    std::unique_ptr<Lattix> engines[2] = {load_cpu_engine(f), load_cpu_engine(f)};
    const int w = 96;
    const int h = 64;
    const double frame_bytes = 9.0 * w * h;
    const double need = cpu_frame_need(*engines[0], w, h);
    ASSERT_GT(need, 0);
    budget.reset(new MemoryAdmission(need * 1.5 + 2 * frame_bytes, 0, false));
    MemoryAdmission& admission = *budget;
    for (std::unique_ptr<Lattix>& engine : engines)
        engine->set_memory_admission(&admission);

    const Frame in0 = random_frame(w, h, 5);
    const Frame in1 = random_frame(w, h, 6);
    Frame want;
    {
        const std::unique_ptr<Lattix> alone = load_cpu_engine(f);
        ASSERT_EQ(run_lattix(*alone, in0, in1, 0.25f, want), 0);
    }

    // a frame four times as large needs more than the whole budget
    const Frame big0 = random_frame(w * 2, h * 2, 7);
    ASSERT_GT(cpu_frame_need(*engines[0], w * 2, h * 2) + 4 * frame_bytes, admission.budget());

    std::atomic<int> made(0);
    std::atomic<int> refused(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++)
    {
        threads.emplace_back([&, t]() {
            for (int i = 0; i < 3; i++)
            {
                FrameReservation frame;
                admission.reserve_frame(frame, frame_bytes, need);
                Frame out;
                if (run_lattix(*engines[t], in0, in1, 0.25f, out) == 0 && out.pixels == want.pixels)
                    made++;
                admission.frame_processed(frame);
                admission.release_frame(frame);
            }
            if (t == 1)
            {
                Frame out;
                ::testing::internal::CaptureStderr();
                if (run_lattix(*engines[t], big0, big0, 0.25f, out) != 0)
                    refused++;
                ::testing::internal::GetCapturedStderr();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(made, 6);
    EXPECT_EQ(refused, 1);
    EXPECT_GT(admission.most_held(), need);
    EXPECT_LE(admission.most_held(), admission.budget());
}

long status_kb(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
    {
        if (line.compare(0, strlen(key), key) == 0 && line[strlen(key)] == ':')
            return atol(line.c_str() + strlen(key) + 1);
    }
    return -1;
}

// The soft address-space limit for as long as it lives.
class AddressSpaceLimit
{
public:
    explicit AddressSpaceLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_AS, &saved);
        struct rlimit limit = saved;
        limit.rlim_cur = bytes;
        ok = setrlimit(RLIMIT_AS, &limit) == 0;
    }
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &saved); }
    bool ok;

private:
    struct rlimit saved;
};

// process itself asks what the process may still take: under a limit of
// 64 MB of address space beyond what it uses, a frame that needs more is
// refused before anything is allocated (which the limit would fail).
TEST(LattixCpuAddressSpace, ProcessRefusesAFrameBeyondTheLimit)
{
    const std::unique_ptr<Lattix> engine = load_cpu_engine(engine_flags[5]);
    const int w = 1024;
    const int h = 1024;
    ASSERT_GT(cpu_frame_need(*engine, w, h), 128 * MB);
    std::vector<unsigned char> in((size_t)w * h * 3, 7);
    std::vector<unsigned char> out((size_t)w * h * 3, 0x5a);
    ncnn::Mat inimage(w, h, (void*)in.data(), (size_t)3u, 3);
    ncnn::Mat outimage(w, h, (void*)out.data(), (size_t)3u, 3);

    int ret = 0;
    uint64_t available = 0;
    std::string err;
    {
        const long vmsize_kb = status_kb("VmSize");
        ASSERT_GT(vmsize_kb, 0);
        ::testing::internal::CaptureStderr();
        AddressSpaceLimit limit((rlim_t)vmsize_kb * 1024 + (rlim_t)(64 * MB));
        ASSERT_TRUE(limit.ok);
        available = available_memory_bytes();
        ret = engine->process(inimage, inimage, 0.5f, outimage);
        err = ::testing::internal::GetCapturedStderr();
    }
    EXPECT_LE(available, (uint64_t)(64 * MB));
    EXPECT_EQ(ret, -1);
    EXPECT_NE(err.find("lattix interpolation of a 1024 x 1024 frame needs about "), std::string::npos) << err;
    EXPECT_EQ(out, std::vector<unsigned char>((size_t)w * h * 3, 0x5a));
}

// ---- the cgroup figures, from a made-up /proc/self and cgroup tree ----

struct CgroupFile
{
    const char* path; // under the scratch root
    const char* text;
};

struct CgroupCase
{
    const char* name;
    const char* cgroup;    // /proc/self/cgroup
    const char* mounts;    // /proc/self/mountinfo, "@" standing for the scratch root
    std::vector<CgroupFile> files;
    uint64_t headroom;
};

const uint64_t MiB = 1024 * 1024;

void PrintTo(const CgroupCase& c, std::ostream* os)
{
    *os << c.name;
}

class CgroupHeadroom : public ::testing::TestWithParam<CgroupCase>
{
};

TEST_P(CgroupHeadroom, IsTheLeastRoomOfTheLevelsWithALimit)
{
    const CgroupCase& c = GetParam();
    const std::string root = ::testing::TempDir() + "cgroup_" + c.name + "_" + std::to_string(getpid());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root + "/proc");

    std::string mounts = c.mounts;
    for (size_t at = mounts.find('@'); at != std::string::npos; at = mounts.find('@', at))
        mounts.replace(at, 1, root);
    std::filesystem::create_directories(root + "/proc/self");
    std::ofstream(root + "/proc/self/cgroup") << c.cgroup;
    std::ofstream(root + "/proc/self/mountinfo") << mounts;
    std::ofstream(root + "/proc/meminfo") << "MemTotal:       16777216 kB\nMemAvailable:    8388608 kB\n";
    for (const CgroupFile& f : c.files)
    {
        const std::string path = root + "/" + f.path;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << f.text;
    }

    EXPECT_EQ(cgroup_memory_headroom(root + "/proc/self"), c.headroom);
    // and so in what the run is given: the least of it and what the
    // system has
    EXPECT_EQ(memory_headroom(root + "/proc").resident, std::min<uint64_t>(c.headroom, 8192 * MiB));
    std::filesystem::remove_all(root);
}

const char* const v1_cgroup = "5:devices:/\n4:memory:/jobs/run7\n3:cpu,cpuacct:/\n0::/\n";
const char* const v1_mounts =
    "23 1 0:21 / /proc rw - proc proc rw\n"
    "33 32 0:30 / @/cpu rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:33 / @/memory rw,relatime - cgroup cgroup rw,memory\n"
    "42 32 0:39 / @/unified rw,relatime - cgroup2 cgroup2 rw\n";
const char* const v1_no_limit = "9223372036854771712\n";

const char* const v2_cgroup = "0::/user.slice/session-3.scope\n";
const char* const v2_mounts = "29 23 0:26 / @/v2 rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";

const CgroupCase cgroup_cases[] = {
    {"v1_own_limit", v1_cgroup, v1_mounts,
     {{"memory/jobs/run7/memory.limit_in_bytes", "1048576000\n"},
      {"memory/jobs/run7/memory.usage_in_bytes", "314572800\n"},
      {"memory/jobs/run7/memory.stat", "cache 1\ninactive_file 7\ntotal_inactive_file 104857600\n"},
      {"memory/jobs/memory.limit_in_bytes", v1_no_limit},
      {"memory/jobs/memory.usage_in_bytes", "314572800\n"},
      {"memory/memory.limit_in_bytes", v1_no_limit},
      {"memory/memory.usage_in_bytes", "999999999\n"}},
     800 * MiB},
    {"v1_parent_tighter", v1_cgroup, v1_mounts,
     {{"memory/jobs/run7/memory.limit_in_bytes", v1_no_limit},
      {"memory/jobs/run7/memory.usage_in_bytes", "10\n"},
      {"memory/jobs/memory.limit_in_bytes", "524288000\n"},
      {"memory/jobs/memory.usage_in_bytes", "471859200\n"}},
     50 * MiB},
    {"v1_no_limit_anywhere", v1_cgroup, v1_mounts,
     {{"memory/jobs/run7/memory.limit_in_bytes", v1_no_limit},
      {"memory/jobs/run7/memory.usage_in_bytes", "10\n"},
      {"memory/memory.limit_in_bytes", v1_no_limit},
      {"memory/memory.usage_in_bytes", "10\n"}},
     UINT64_MAX},
    {"v1_over_the_limit", v1_cgroup, v1_mounts,
     {{"memory/jobs/run7/memory.limit_in_bytes", "1000\n"},
      {"memory/jobs/run7/memory.usage_in_bytes", "2000\n"}},
     0},
    {"v2_limit", v2_cgroup, v2_mounts,
     {{"v2/user.slice/session-3.scope/memory.max", "2147483648\n"},
      {"v2/user.slice/session-3.scope/memory.current", "1610612736\n"},
      {"v2/user.slice/session-3.scope/memory.stat", "anon 1\ninactive_file 536870912\nactive_file 5\n"},
      {"v2/user.slice/memory.max", "max\n"},
      {"v2/user.slice/memory.current", "1610612736\n"}},
     1024 * MiB},
    {"v2_max", v2_cgroup, v2_mounts,
     {{"v2/user.slice/session-3.scope/memory.max", "max\n"},
      {"v2/user.slice/session-3.scope/memory.current", "1610612736\n"}},
     UINT64_MAX},
    // a container sees its own group as the mount's top
    {"v2_container", "0::/\n", "29 23 0:26 /kubepods/pod1 @/v2 rw - cgroup2 cgroup2 rw\n",
     {{"v2/memory.max", "268435456\n"}, {"v2/memory.current", "67108864\n"}},
     192 * MiB},
    {"v1_and_v2_the_least", "4:memory:/a\n0::/b\n",
     "36 32 0:33 / @/memory rw - cgroup cgroup rw,memory\n42 32 0:39 / @/unified rw - cgroup2 cgroup2 rw\n",
     {{"memory/a/memory.limit_in_bytes", "400\n"},
      {"memory/a/memory.usage_in_bytes", "100\n"},
      {"unified/b/memory.max", "250\n"},
      {"unified/b/memory.current", "100\n"}},
     150},
    {"no_cgroup_files", v1_cgroup, v1_mounts, {}, UINT64_MAX},
};

INSTANTIATE_TEST_SUITE_P(Memory, CgroupHeadroom, ::testing::ValuesIn(cgroup_cases),
                         [](const ::testing::TestParamInfo<CgroupCase>& info) { return std::string(info.param.name); });

} // namespace
