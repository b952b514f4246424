// The memory side of a run with CPU entries: the admission that every frame
// and CPU call of the run draws on, and what a queued frame holds.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "memory_admission.h"

class Lattix;

struct RunMemory
{
    // null: the run has no CPU entry, and nothing is admitted
    MemoryAdmission* admission = 0;
    std::vector<const Lattix*> cpu_engines;
    // what the last frame queued held and needed: a frame reserves as much
    // before it is decoded, when its size is not known yet
    std::atomic<double> last_frame_bytes{0};
    std::atomic<double> last_call_need{0};
};

// The pipeline's side of the admission; each does nothing where memory or
// its admission is null. A frame of the file modes reserves what the last
// one held before it is decoded, then its own figures once it is; a stream
// row reserves its output.
void reserve_undecoded_frame(RunMemory* memory, FrameReservation& frame);
void reserve_file_frame(RunMemory* memory, FrameReservation& frame, int w, int h, const std::wstring& ext);
void reserve_stream_output(RunMemory* memory, FrameReservation& frame, int w, int h);
void frame_processed(RunMemory* memory, FrameReservation& frame);
void release_frame(RunMemory* memory, FrameReservation& frame);

// The need of the largest CPU call a w x h frame may get.
double frame_call_need(const RunMemory& memory, int w, int h);

// Bytes a w x h frame of the file modes holds from its decoding to its
// saving: two inputs, the output, and what encoding it as ext takes.
double file_frame_bytes(int w, int h, const std::wstring& ext);

// The admission for the run, when it has CPU entries: its budget is what
// the process may still take now, less what the threads about to start
// take of it. Fills memory and returns the admission to keep (null without
// CPU entries).
MemoryAdmission* create_run_admission(const std::vector<Lattix*>& engines, const std::vector<int>& gpuid,
                                      int threads_to_start, bool stream_mode, RunMemory& memory);
