// The ring of raw input frames of stream mode. Frame n is read into slot
// n % capacity, and only once no Task uses the slot's previous frame any
// more. lock guards slot_frame and use_count only.
#pragma once

#include <stddef.h>

#include "platform.h" // ncnn::Mutex, ncnn::ConditionVariable

// The slot count follows the thread counts of the command line, so the
// arrays are malloc'ed: a count beyond the memory is a failure to report.
struct FrameRing
{
    int capacity = 0;
    int width = 0;
    int height = 0;
    size_t frame_bytes = 0;
    unsigned char** frames = 0;
    int* slot_frame = 0; // -1 until a slot has held a frame
    int* use_count = 0;  // Tasks in flight that use the slot's frame
    ncnn::Mutex lock;
    ncnn::ConditionVariable cond; // signalled when a use_count drops to 0
};

// Allocates capacity slots of width x height x 3 bytes, none holding a frame
// or in use. Returns 0, or -1 when a slot cannot be allocated or a frame would
// pass 2^31 - 1 bytes (what was allocated is freed).
int allocate_frame_ring(FrameRing& ring, int capacity, int width, int height);

// Frees what allocate_frame_ring allocated; a second call does nothing.
void free_frame_ring(FrameRing& ring);

// Drops one use of the slot's frame, waking the reader when it was the last.
void release_frame_slot(FrameRing* ring, int slot);
