// MemoryAdmission: the memory one lattix run may take for its frames, shared
// out among everything that holds them, so that the CPU engine's calls, the
// frames the loader queues and the outputs the savers still encode never
// count on the same bytes.
//
// The run's budget is what the process could still take when the engines
// were loaded and no frame was held yet. Three kinds of holders draw on it:
//  - frames in the pipeline: from before their decoding (or, in stream mode,
//    their output's allocation) until the saver or writer has let go of
//    them, each with the need of the CPU call that will process it;
//  - running CPU calls, each with the need its engine measured;
//  - what a CPU call's allocator keeps between frames (its working memory
//    and address space), given back to the system whenever another holder
//    needs the room.
// A call starts only when its need fits beside everything held; otherwise
// it waits for running calls and saved frames to give their room back. It is
// refused only when it could never fit: its need beside its own frame is
// beyond the budget, or nothing else of the run holds memory that waiting
// would free. The loader queues a frame only while the frames queued and the
// largest call any of them still needs fit in the budget together, beside
// the running calls, so that the queues can never starve the calls: a frame
// waits instead, unless the pipeline is empty (then it goes alone, and its
// call is refused if it is too large for the run). The pipeline refuses
// before reading it a frame it knows the run could never hold (see
// most_for_frame); what goes alone is what it cannot know ahead.
//
// At each call's start the budget is also narrowed by what the system says
// is available at that moment (plus what the run holds and the system
// therefore counts as used), so that memory taken by others is seen too.
//
// Where frames are freed in order (a stream writes its rows in order), a
// processed frame may wait for the very call that waits for its room: such a
// call gives up when two seconds pass without any memory coming back.
//
// Thread-safe: one mutex and one condition variable for every holder.
#pragma once

#include <stddef.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

class CpuBlockAllocator;

// One frame in the pipeline, as the admission knows it: a handle that the
// frame's Task carries from stage to stage. Only the admission holds the
// frame's figures, so no copy of a Task can hold stale ones, and a
// reservation ended twice ends once.
struct FrameReservation
{
    unsigned long long id = 0; // 0: holds nothing
};

class MemoryAdmission
{
public:
    // available(): the bytes the process may still take, asked at each call's
    // start; a null function asks nothing (the budget alone holds)
    typedef double (*AvailableFunction)();

    MemoryAdmission(double budget_bytes, AvailableFunction available, bool frames_freed_in_order);

    // The frame's reservation grows or shrinks to bytes, with call_need the
    // need of the CPU call that will process it (0: none, e.g. a GPU entry
    // takes it); a frame that holds nothing yet gets its handle. Waits while
    // the queued frames would no longer leave room for the calls, unless no
    // other frame is held. Never fails.
    void reserve_frame(FrameReservation& frame, double bytes, double call_need);

    // The frame has been through its call (whatever came of it): its need no
    // longer counts, and its bytes will be freed by the saver.
    void frame_processed(const FrameReservation& frame);

    // The frame's memory is freed: its reservation ends (once; a handle
    // whose reservation has ended holds nothing).
    void release_frame(FrameReservation& frame);

    // Admits a call of need bytes for a frame of frame_bytes (its inputs and
    // output) that will run on allocator: waits while it does not fit beside
    // the other holders; returns 0 once it may start (the allocator's kept
    // blocks count in its need), or -1 when it can never fit, with *most the
    // most it could have had.
    int admit_call(double need, double frame_bytes, CpuBlockAllocator* allocator, double* most);

    // The call has ended: its need is given back, and what the allocator
    // keeps for the next frame counts until it is released.
    void end_call(CpuBlockAllocator* allocator);

    // The allocator is going away: the admission forgets it.
    void forget(CpuBlockAllocator* allocator);

    // The most a frame could ever be given: the budget, or, where that is
    // more, what the process may take now beside what the run holds (the
    // budget sets aside the most each thread about to start may take, and
    // what they took since shows in the figures of now).
    double most_for_frame() const;

    double budget() const;
    // the most the holders had at once when a call started, its need
    // included: never above the budget
    double most_held() const;
    // what the frames in the pipeline hold now, and the most they held
    double frame_bytes() const;
    double most_frame_bytes() const;

private:
    // what the pipeline, the running calls and the idle allocators but
    // except hold of the budget
    double held_locked(const CpuBlockAllocator* except) const;
    // what the idle allocators but except hold
    double idle_locked(const CpuBlockAllocator* except) const;
    // what the system counts as used of what the run holds: the pipeline's
    // frames and every allocator's footprint, own's included (own may be
    // null)
    double known_locked(const CpuBlockAllocator* own) const;
    // whether a call runs on another allocator than own
    bool others_running_locked(const CpuBlockAllocator* own) const;
    // the largest need among frames not yet processed, with one more
    double largest_need_locked(double more) const;
    // gives back what every idle allocator but except holds
    void release_idle_locked(const CpuBlockAllocator* except);

    const double budget_bytes;
    const AvailableFunction available;
    const bool frames_freed_in_order;

    struct FrameFigures
    {
        double bytes;
        double call_need; // until processed
        bool processed;
    };

    mutable std::mutex lock;
    std::condition_variable cond;
    std::map<unsigned long long, FrameFigures> frames;
    unsigned long long last_frame_id;
    double pipeline_bytes;    // every frame reservation
    double processed_bytes;   // of frames past their call: freed by waiting
    unsigned long releases;   // counts every release of memory, to see one
    double most_seen;
    double most_frames;
    std::multiset<double> pending_needs;
    std::map<const CpuBlockAllocator*, double> running; // call need by allocator
    std::vector<CpuBlockAllocator*> idle;         // allocators between calls
};
