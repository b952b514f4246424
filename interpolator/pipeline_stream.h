// Stream mode: raw BGR frames from standard input; one interpolated frame
// per control-table row written to standard output, in row order.
//
// load_stream: walks the rows, reads input frames into the pool's slots only
//              as far as each row needs them, checks that the row's two
//              frames are still resident, pins them and queues a Task.
// save_stream: puts the processed rows back into row order, writes each
//              frame to standard output, prints "frame=%d" per frame and
//              unpins the row's input slots.
// Both set their record's result: 0, or -1 after a failure (reported).
#pragma once

#include "task.h"

// Allocates capacity slots and the frame-0 copy of width x height x 3 bytes
// each, and fills them, so that the memory the run's calls may take is
// measured with the pool in use. Returns 0, or -1 when they are more than
// the process may take (see available_memory_bytes), when one cannot be
// allocated or a frame would pass 2^31 - 1 bytes (what was allocated is
// freed).
int allocate_frame_pool(StreamFramePool& pool, int capacity, int width, int height);
void free_frame_pool(StreamFramePool& pool);

// Reads frame n into its slot, waiting while the slot is pinned. Sets *eof
// when the input ended before frame n. Returns 0, or -1 after a partial
// frame (reported).
int stream_read_frame(StreamFramePool* pool, int n, bool* eof);

void* load_stream(void* args);
void* save_stream(void* args);
