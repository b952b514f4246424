/*
 * Keeps the memory of queued frames and of running network calls within one budget, making threads
 * wait until there is room. Frames are reserved first, together with the need of the call they
 * will lead to; a call is then admitted with its allocator, ended, and its frame marked processed
 * and finally released. One mutex guards the shared figures, and changes that may give room wake
 * the waiters, which then work out the sums afresh. Allocators between calls count with what they
 * keep, and are emptied when that makes enough room.
 */
#include "memory_admission.h"

#include <algorithm>
#include <chrono>

#include "available_memory.h"
#include "cpu_block_allocator.h"

// Without an available function the fixed budget alone decides. Frame ids are counted up before
// use, so the first is 1 and 0 in a handle means no reservation.
MemoryAdmission::MemoryAdmission(double _budget_bytes, AvailableFunction _available, bool _frames_freed_in_order)
    : budget_bytes(_budget_bytes), available(_available), frames_freed_in_order(_frames_freed_in_order),
      last_frame_id(0), pipeline_bytes(0), processed_bytes(0), releases(0), most_seen(0), most_frames(0)
{
}

double MemoryAdmission::budget() const
{
    return budget_bytes;
}

// The budget can be exceeded here when the system has more: what it reports as available plus what
// this run already holds, since that could be given back.
double MemoryAdmission::most_for_frame() const
{
    std::unique_lock<std::mutex> guard(lock);
    if (!available)
        return budget_bytes;
    return std::max(budget_bytes, available() + known_locked(0));
}

double MemoryAdmission::most_held() const
{
    std::unique_lock<std::mutex> guard(lock);
    return most_seen;
}

double MemoryAdmission::frame_bytes() const
{
    std::unique_lock<std::mutex> guard(lock);
    return pipeline_bytes;
}

double MemoryAdmission::most_frame_bytes() const
{
    std::unique_lock<std::mutex> guard(lock);
    return most_frames;
}

// The _locked methods expect the caller to hold the mutex. The allocator passed as except is left
// out of the sum; null leaves out none.
double MemoryAdmission::idle_locked(const CpuBlockAllocator* except) const
{
    double held = 0;
    for (size_t i = 0; i < idle.size(); i++)
    {
        if (idle[i] != except)
            held += (double)idle[i]->footprint_bytes();
    }
    return held;
}

// Counts running calls at the need they were admitted with, not at what they have allocated so
// far, so that memory a call has yet to take is not given away twice.
double MemoryAdmission::held_locked(const CpuBlockAllocator* except) const
{
    double held = pipeline_bytes + idle_locked(except);
    for (std::map<const CpuBlockAllocator*, double>::const_iterator it = running.begin(); it != running.end(); ++it)
    {
        if (it->first != except)
            held += it->second;
    }
    return held;
}

// Counts running calls at their present footprint, unlike held_locked: a call admitted with 800
// that has allocated 300 adds 300 here. This is added to the system's free memory, which has
// shrunk only by what was really allocated.
double MemoryAdmission::known_locked(const CpuBlockAllocator* own) const
{
    double known = pipeline_bytes + idle_locked(own) + (own ? (double)own->footprint_bytes() : 0.0);
    for (std::map<const CpuBlockAllocator*, double>::const_iterator it = running.begin(); it != running.end(); ++it)
    {
        if (it->first != own)
            known += (double)it->first->footprint_bytes();
    }
    return known;
}

bool MemoryAdmission::others_running_locked(const CpuBlockAllocator* own) const
{
    return running.size() > (running.count(own) ? 1u : 0u);
}

double MemoryAdmission::largest_need_locked(double more) const
{
    const double largest = pending_needs.empty() ? 0 : *pending_needs.rbegin();
    return std::max(largest, more);
}

void MemoryAdmission::release_idle_locked(const CpuBlockAllocator* except)
{
    for (size_t i = 0; i < idle.size(); i++)
    {
        if (idle[i] != except)
            idle[i]->release_kept();
    }
}

// Adds a frame or changes the figures of one already reserved under this handle. It may block, and
// returns with the reservation made in either case.
void MemoryAdmission::reserve_frame(FrameReservation& handle, double bytes, double call_need)
{
    std::unique_lock<std::mutex> guard(lock);

    if (handle.id == 0 || frames.count(handle.id) == 0)
    {
        handle.id = ++last_frame_id;
        frames[handle.id] = FrameFigures{0, 0, false};
    }
    FrameFigures& frame = frames[handle.id];

    // the frame's own figures make room for themselves
    pipeline_bytes -= frame.bytes;
    // Erasing through find removes a single entry; erasing by value would also drop the equal
    // needs of other queued frames.
    if (!frame.processed && frame.call_need > 0)
        pending_needs.erase(pending_needs.find(frame.call_need));
    if (frame.processed)
        processed_bytes -= frame.bytes;

    // a frame that grows waits, unless it is the only one: a frame alone
    // always goes, and its call is refused if the run cannot hold it
    const bool grows = bytes > frame.bytes || (!frame.processed && call_need > frame.call_need);
    for (;;)
    {
        // beside the running calls now, and beside the largest call of the
        // queued frames once those have ended; what idle allocators keep
        // gives way when that is enough
        const double held = held_locked(0);
        const double largest = frame.processed ? largest_need_locked(0) : largest_need_locked(call_need);
        // Looks ahead to when the queued calls get their turn. With a budget of 1000, 300 in other
        // frames, 200 for this one and a largest need of 600, the sum of 1100 makes the frame wait
        // even if no call is running.
        const bool room_for_calls = pipeline_bytes + bytes + largest <= budget_bytes;
        if (held + bytes <= budget_bytes && room_for_calls)
            break;
        const double kept = idle_locked(0);
        if (kept > 0 && held - kept + bytes <= budget_bytes && room_for_calls)
        {
            release_idle_locked(0);
            continue;
        }
        // pipeline_bytes leaves out this frame here, so zero means there is no other. Such a
        // frame, or one that does not grow, goes in even over the budget, after the idle
        // allocators have given up what they keep.
        if (!grows || pipeline_bytes <= 0)
        {
            release_idle_locked(0);
            break;
        }
        cond.wait(guard);
    }

    frame.bytes = bytes;
    pipeline_bytes += bytes;
    most_frames = std::max(most_frames, pipeline_bytes);
    if (frame.processed)
    {
        processed_bytes += bytes;
    }
    else
    {
        frame.call_need = call_need;
        if (call_need > 0)
            pending_needs.insert(call_need);
    }

    guard.unlock();
    cond.notify_all();
}

// The frame's bytes stay in the pipeline sum, but its call need no longer holds back new frames. A
// second call for the same frame, or an unknown id, changes no figures.
void MemoryAdmission::frame_processed(const FrameReservation& handle)
{
    std::unique_lock<std::mutex> guard(lock);
    std::map<unsigned long long, FrameFigures>::iterator it = frames.find(handle.id);
    if (it != frames.end() && !it->second.processed)
    {
        FrameFigures& frame = it->second;
        if (frame.call_need > 0)
            pending_needs.erase(pending_needs.find(frame.call_need));
        frame.call_need = 0;
        frame.processed = true;
        processed_bytes += frame.bytes;
    }
    guard.unlock();
    cond.notify_all();
}

// The handle is cleared even if its frame is unknown, so releasing twice is harmless. The count of
// releases tells a timed wait in admit_call that something was given back.
void MemoryAdmission::release_frame(FrameReservation& handle)
{
    std::unique_lock<std::mutex> guard(lock);
    std::map<unsigned long long, FrameFigures>::iterator it = frames.find(handle.id);
    handle.id = 0;
    if (it == frames.end())
        return;
    const FrameFigures& frame = it->second;
    pipeline_bytes -= frame.bytes;
    if (frame.processed)
        processed_bytes -= frame.bytes;
    else if (frame.call_need > 0)
        pending_needs.erase(pending_needs.find(frame.call_need));
    frames.erase(it);
    releases++;
    guard.unlock();
    cond.notify_all();
}

// Returns 0 with the need booked under the allocator until end_call, or -1 with the largest need
// that could have been met in most, which is otherwise left untouched.
int MemoryAdmission::admit_call(double need, double frame_bytes, CpuBlockAllocator* allocator, double* most)
{
    std::unique_lock<std::mutex> guard(lock);
    int ret = 0;
    bool heap_returned = false;
    for (;;)
    {
        const double held = held_locked(allocator);

        // what the system has, plus what it counts as used that the run
        // holds: the pipeline's frames and what the allocators hold
        double budget_now = budget_bytes;
        // The system can only lower the budget: with 1000 set, 200 available and 500 known to be
        // held by the run, 700 remains.
        if (available)
            budget_now = std::min(budget_now, available() + known_locked(allocator));

        if (held + need <= budget_now)
        {
            most_seen = std::max(most_seen, held + need);
            break;
        }
        const double kept = idle_locked(allocator);
        if (kept > 0 && held - kept + need <= budget_now)
        {
            release_idle_locked(allocator);
            continue;
        }
        // Tried once per admission, and only when the system's figure is the limit; the flag keeps
        // the loop from repeating it endlessly.
        if (budget_now < budget_bytes && !heap_returned)
        {
            // memory the run freed may still sit in the C library's heap,
            // where the system counts it as used
            return_free_heap_memory();
            heap_returned = true;
            continue;
        }

        // waiting helps only a call that fits beside its own frame, and only
        // where a running call or a processed frame will give memory back
        bool refuse = need + frame_bytes > budget_now || (!others_running_locked(allocator) && processed_bytes <= 0);
        if (!refuse && (others_running_locked(allocator) || !frames_freed_in_order))
        {
            cond.wait(guard);
        }
        else if (!refuse)
        {
            // With no other call running, only a release or a newly started call can change the
            // outcome. If neither comes within two seconds, the call is refused rather than left
            // waiting.
            const unsigned long seen = releases;
            refuse = !cond.wait_for(guard, std::chrono::seconds(2),
                                    [&] { return releases != seen || others_running_locked(allocator); });
        }
        if (refuse)
        {
            // With 700 to spend, a need of 650 and a frame of 100, the call can never fit, and 600
            // is reported. Otherwise the figure is what is left beside everything held now.
            const double beside = need + frame_bytes > budget_now ? frame_bytes : held;
            *most = std::max(budget_now - beside, 0.0);
            ret = -1;
            break;
        }
    }

    if (ret == 0)
    {
        // Moving the allocator from idle to running keeps it from being counted twice, once by
        // footprint and once by need.
        idle.erase(std::remove(idle.begin(), idle.end(), allocator), idle.end());
        running[allocator] = need;
    }
    return ret;
}

// From here the allocator counts with the memory it still keeps instead of the admitted need, and
// others may empty it to make room.
void MemoryAdmission::end_call(CpuBlockAllocator* allocator)
{
    std::unique_lock<std::mutex> guard(lock);
    running.erase(allocator);
    if (std::find(idle.begin(), idle.end(), allocator) == idle.end())
        idle.push_back(allocator);
    releases++;
    guard.unlock();
    cond.notify_all();
}

// Needed before an allocator is destroyed: the lists hold plain pointers, and the sums call
// footprint_bytes through them.
void MemoryAdmission::forget(CpuBlockAllocator* allocator)
{
    std::unique_lock<std::mutex> guard(lock);
    running.erase(allocator);
    idle.erase(std::remove(idle.begin(), idle.end(), allocator), idle.end());
}
