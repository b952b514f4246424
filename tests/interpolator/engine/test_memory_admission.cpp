// The run's memory admission on its own: calls that fit wait for each other
// instead of being refused, a call that can never fit is refused, kept blocks
// give way, and the loader's frames never starve the calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cpu_block_allocator.h"
#include "memory_admission.h"

namespace {

const double MB = 1024.0 * 1024.0;

// a system that always has more than any budget here
double plenty()
{
    return 1e15;
}

// Runs wait on a thread of its own: it must still be waiting a while later,
// and be done once free has run.
template <class Wait, class Free>
void expect_waits_for(Wait wait, Free free)
{
    std::atomic<bool> done(false);
    std::thread waiter([&]() {
        wait();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    free();
    waiter.join();
    EXPECT_TRUE(done);
}

// Holds bytes of the allocator as a call would, and lets them go.
struct Blocks
{
    CpuBlockAllocator* allocator;
    std::vector<void*> held;

    void take(size_t bytes)
    {
        held.push_back(allocator->fastMalloc(bytes));
    }
    void free_all()
    {
        for (void* p : held)
            allocator->fastFree(p);
        held.clear();
    }
};

TEST(MemoryAdmission, CallsThatFitAloneTakeTurnsAndNeverOverlap)
{
    // budget for one call at a time: four threads, twelve calls, every one
    // admitted, never two at once
    MemoryAdmission admission(100 * MB, plenty, false);
    std::atomic<int> inside(0);
    std::atomic<int> most_inside(0);
    std::atomic<int> refused(0);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
    {
        threads.emplace_back([&]() {
            CpuBlockAllocator allocator;
            for (int i = 0; i < 3; i++)
            {
                double most = 0;
                if (admission.admit_call(60 * MB, 10 * MB, &allocator, &most) != 0)
                {
                    refused++;
                    continue;
                }
                const int now = ++inside;
                int seen = most_inside;
                while (now > seen && !most_inside.compare_exchange_weak(seen, now))
                {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                inside--;
                admission.end_call(&allocator);
            }
            admission.forget(&allocator);
        });
    }
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(refused, 0);
    EXPECT_EQ(most_inside, 1);
}

// One call's outcome beside the frames the run holds, with nothing else
// running: made, or refused with the most it could have had.
struct HeldFrame
{
    double bytes;
    double call_need;
    bool processed;
};

struct CallCase
{
    const char* name;
    double budget;
    double system; // what the system has; 0: plenty
    bool frames_freed_in_order;
    std::vector<HeldFrame> frames;
    double need;
    double frame_bytes;
    int ret;
    double most; // when refused
};

void PrintTo(const CallCase& c, std::ostream* os)
{
    *os << c.name;
}

// what the system has: the test's figure
std::atomic<double> system_free(0);

double system_figure()
{
    return system_free;
}

class MemoryAdmissionCall : public ::testing::TestWithParam<CallCase>
{
};

TEST_P(MemoryAdmissionCall, IsMadeOrRefusedAsItFits)
{
    const CallCase& c = GetParam();
    system_free = c.system * MB;
    MemoryAdmission admission(c.budget * MB, c.system > 0 ? system_figure : plenty, c.frames_freed_in_order);
    std::vector<FrameReservation> frames(c.frames.size());
    for (size_t i = 0; i < frames.size(); i++)
    {
        admission.reserve_frame(frames[i], c.frames[i].bytes * MB, c.frames[i].call_need * MB);
        if (c.frames[i].processed)
            admission.frame_processed(frames[i]);
    }

    CpuBlockAllocator allocator;
    double most = -1;
    EXPECT_EQ(admission.admit_call(c.need * MB, c.frame_bytes * MB, &allocator, &most), c.ret);
    if (c.ret == 0)
        admission.end_call(&allocator);
    else
        EXPECT_DOUBLE_EQ(most, c.most * MB);
    for (FrameReservation& f : frames)
        admission.release_frame(f);
}

INSTANTIATE_TEST_SUITE_P(Cases, MemoryAdmissionCall, ::testing::Values(
    // its need beside its own frame beyond the budget; at the budget it runs
    CallCase{"BeyondTheBudgetBesideItsFrame", 100, 0, false, {{10, 95, false}}, 95, 10, -1, 90},
    CallCase{"AtTheBudget", 100, 0, false, {{10, 90, false}}, 90, 10, 0, 0},
    // the system has 50 MB and counts the run's 20 MB of frames as used: 70 MB
    CallCase{"TheSystemNarrowsTheBudget", 100, 50, false, {{20, 40, false}}, 60, 20, -1, 50},
    CallCase{"WithinWhatTheSystemHas", 100, 50, false, {{20, 40, false}}, 50, 20, 0, 0},
    // only frames that wait for calls hold the room: waiting cannot help
    CallCase{"NothingToWaitFor", 100, 60, false, {{30, 30, false}}, 70, 10, -1, 60},
    // larger than the budget with its call, the frame alone went; its call cannot
    CallCase{"AFrameAloneTooLarge", 100, 0, false, {{30, 90, false}}, 90, 30, -1, 70},
    // in a stream, saved frames may wait for this very call to be written
    // after it: nothing comes back in two seconds, and the call gives up
    CallCase{"FramesFreedInOrderWaitedForAWhileOnly", 100, 50, true, {{10, 60, false}, {30, 0, true}}, 60, 10, -1, 50}),
    [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

TEST(MemoryAdmission, KeptBlocksOfAnIdleAllocatorGiveWay)
{
    MemoryAdmission admission(100 * MB, plenty, false);
    CpuBlockAllocator first;
    CpuBlockAllocator second;
    double most = 0;

    // the first call ends keeping 70 MB for its next frame (the allocator
    // keeps from its second call on a frame size)
    Blocks blocks = {&first, {}};
    first.begin_call(64, 64, (size_t)(80 * MB));
    blocks.take((size_t)(70 * MB));
    blocks.free_all();
    ASSERT_EQ(admission.admit_call(80 * MB, 0, &first, &most), 0);
    first.begin_call(64, 64, (size_t)(80 * MB));
    blocks.take((size_t)(70 * MB));
    blocks.free_all();
    admission.end_call(&first);
    ASSERT_GE(first.kept_bytes(), (size_t)(70 * MB));

    // a call on another allocator gets the room at once: the kept blocks go
    EXPECT_EQ(admission.admit_call(80 * MB, 0, &second, &most), 0);
    EXPECT_EQ(first.kept_bytes(), 0u);
    admission.end_call(&second);
}

TEST(MemoryAdmission, ACallWaitsForProcessedFramesToBeSaved)
{
    // the system has less than the budget: two saved frames of 15 MB
    // still awaiting their saver leave too little for a 60 MB call, which
    // waits for them rather than being refused. Where frames are freed in
    // order (a stream), it waits two seconds at most, and a frame saved
    // meanwhile lets it in.
    for (bool in_order : {false, true})
    {
        system_free = 50 * MB;
        MemoryAdmission admission(100 * MB, system_figure, in_order);
        FrameReservation own;
        FrameReservation saved[2];
        admission.reserve_frame(own, 10 * MB, 60 * MB);
        for (FrameReservation& f : saved)
        {
            admission.reserve_frame(f, 15 * MB, 0);
            admission.frame_processed(f);
        }

        CpuBlockAllocator allocator;
        expect_waits_for(
            [&]() {
                double most = 0;
                EXPECT_EQ(admission.admit_call(60 * MB, 10 * MB, &allocator, &most), 0) << in_order;
                admission.end_call(&allocator);
            },
            [&]() {
                system_free = 65 * MB;
                admission.release_frame(saved[0]);
            });
        admission.release_frame(saved[1]);
        admission.release_frame(own);
    }
}

// Every copy of a Task carries the same handle: a reservation ended through
// one copy is gone for the others, and ending it again takes nothing from
// the frames still held.
TEST(MemoryAdmission, AReservationEndsOnceWhateverCopyEndsIt)
{
    MemoryAdmission admission(100 * MB, plenty, false);
    FrameReservation frame, other;
    admission.reserve_frame(frame, 10 * MB, 20 * MB);
    admission.reserve_frame(other, 15 * MB, 20 * MB);
    const FrameReservation copy = frame;

    admission.frame_processed(copy);
    admission.release_frame(frame);
    EXPECT_EQ(frame.id, 0u);
    FrameReservation stale = copy;
    admission.frame_processed(stale);
    admission.release_frame(stale);
    EXPECT_DOUBLE_EQ(admission.frame_bytes(), 15 * MB);

    // reserving through a stale copy makes a new reservation
    admission.reserve_frame(stale, 5 * MB, 0);
    EXPECT_NE(stale.id, copy.id);
    EXPECT_DOUBLE_EQ(admission.frame_bytes(), 20 * MB);
    admission.release_frame(stale);
    admission.release_frame(other);
    EXPECT_DOUBLE_EQ(admission.frame_bytes(), 0);
}

// Three copies of one handle: the reservation ended through the first, a
// new one made through the second is its own, and the third, still naming
// the ended one, ends nothing of it.
TEST(MemoryAdmission, AStaleHandleNamesNoNewReservation)
{
    MemoryAdmission admission(100 * MB, plenty, false);
    FrameReservation first;
    admission.reserve_frame(first, 10 * MB, 20 * MB);
    FrameReservation second = first, third = first;

    admission.release_frame(first);
    admission.reserve_frame(second, 5 * MB, 0);
    EXPECT_NE(second.id, third.id);
    admission.frame_processed(third);
    admission.release_frame(third);
    EXPECT_DOUBLE_EQ(admission.frame_bytes(), 5 * MB);

    admission.release_frame(second);
    EXPECT_DOUBLE_EQ(admission.frame_bytes(), 0);
}

// Where frames are freed in order, a call waiting for room beside saved
// frames goes on when another call's end gives it room, rather than after
// its two seconds without memory coming back.
TEST(MemoryAdmission, ACallEndingGivesRoomToACallWaitingInOrder)
{
    system_free = 50 * MB;
    MemoryAdmission admission(100 * MB, system_figure, true);
    FrameReservation own, saved;
    admission.reserve_frame(own, 10 * MB, 60 * MB);
    admission.reserve_frame(saved, 15 * MB, 0);
    admission.frame_processed(saved);

    CpuBlockAllocator waiting, other;
    std::atomic<int> ret(1);
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::thread waiter([&]() {
        double most = 0;
        ret = admission.admit_call(60 * MB, 10 * MB, &waiting, &most);
        if (ret == 0)
            admission.end_call(&waiting);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // a small call runs and ends, and the system has room by then
    double most = 0;
    ASSERT_EQ(admission.admit_call(5 * MB, 10 * MB, &other, &most), 0);
    system_free = 80 * MB;
    admission.end_call(&other);
    waiter.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(ret, 0);
    EXPECT_LT(seconds, 1.5);
    admission.release_frame(saved);
    admission.release_frame(own);
}

TEST(MemoryAdmission, QueuedFramesLeaveRoomForTheLargestCall)
{
    // frames of 10 MB whose calls need 60 MB: four fit beside such a call,
    // the fifth waits until one is released
    MemoryAdmission admission(100 * MB, plenty, false);
    FrameReservation frames[5];
    for (int i = 0; i < 4; i++)
        admission.reserve_frame(frames[i], 10 * MB, 60 * MB);

    expect_waits_for([&]() { admission.reserve_frame(frames[4], 10 * MB, 60 * MB); },
                     [&]() {
                         admission.frame_processed(frames[0]);
                         admission.release_frame(frames[0]);
                     });

    // the call of every queued frame still fits beside them
    CpuBlockAllocator allocator;
    double most = 0;
    EXPECT_EQ(admission.admit_call(60 * MB, 10 * MB, &allocator, &most), 0);
    admission.end_call(&allocator);
    for (int i = 1; i < 5; i++)
        admission.release_frame(frames[i]);
}

TEST(MemoryAdmission, ALoaderDoesNotTakeTheRoomOfARunningCall)
{
    MemoryAdmission admission(100 * MB, plenty, false);
    FrameReservation own;
    admission.reserve_frame(own, 10 * MB, 50 * MB);
    CpuBlockAllocator allocator;
    double most = 0;
    ASSERT_EQ(admission.admit_call(50 * MB, 10 * MB, &allocator, &most), 0);

    // 10 + 50 + 45 > 100 while the call runs
    FrameReservation next;
    expect_waits_for([&]() { admission.reserve_frame(next, 45 * MB, 0); },
                     [&]() {
                         admission.end_call(&allocator);
                         admission.frame_processed(own);
                     });
    admission.release_frame(own);
    admission.release_frame(next);
}

} // namespace
