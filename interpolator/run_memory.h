// The memory side of a run with CPU entries: the admission that every frame
// and CPU call of the run draws on, and what a queued frame holds.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "image_header.h"
#include "memory_admission.h"
#include "available_memory.h"
#include "thread_records.h"

class Lattix;

struct RunMemory
{
    // null: the run has no CPU entry, and nothing is admitted
    MemoryAdmission* admission = 0;
    std::vector<const Lattix*> cpu_engines;
    // a GPU entry may take a frame whose CPU call would never fit
    bool gpu_entries = false;
    // under an address-space or data limit, where memory a frame maps but
    // never touches counts too
    bool address_space_limited = false;
};

// The pipeline's side of the admission; each does nothing where memory or
// its admission is null. A frame of the file modes reserves, before either
// input is read, the most it takes at once from its reading to its saving,
// as its files' headers tell, then what it holds once decoded; a stream row
// reserves its output. A frame at time step 0 or 1 only copies an input
// (every engine hands back the input itself): it makes no call, and its
// output buffer, never touched, counts only under an address-space limit.
//
// A frame whose inputs are known and that the run could never hold (its
// peak, or what it holds beside its call's need where only CPU entries
// process frames, beyond the budget and beyond what the process may take
// now beside what the run holds: see MemoryAdmission::most_for_frame) is
// refused before its files are read:
// reserve_undecoded_frame says so as the CPU engine refuses a call ("lattix
// interpolation of a W x H frame needs about N MB of memory, more than the
// M MB available", W x H the picture its first file declares, M the
// budget) and returns -1, holding nothing. Otherwise it returns 0.
int reserve_undecoded_frame(RunMemory* memory, FrameReservation& frame, const ImageFileInfo& in0,
                            const ImageFileInfo& in1, const std::wstring& ext, float timestep);
void reserve_file_frame(RunMemory* memory, FrameReservation& frame, int w, int h, const std::wstring& ext,
                        float timestep);
void reserve_stream_output(RunMemory* memory, FrameReservation& frame, int w, int h);
void frame_processed(RunMemory* memory, FrameReservation& frame);
void release_frame(RunMemory* memory, FrameReservation& frame);

// The need of the largest CPU call a w x h frame may get.
double frame_call_need(const RunMemory& memory, int w, int h);

// Bytes a w x h frame of the file modes holds from its decoding to its
// saving: two inputs, the output (where it counts, see above), and what
// encoding it as ext takes.
double file_frame_bytes(int w, int h, const std::wstring& ext, bool output_counts = true);

// The most a frame of the file modes takes at once, before its inputs are
// read: reading and decoding the first, then the second beside the first's
// picture, then the frame's bytes above. A file that is not known (a pipe)
// may take anything: then the frame reserves more than any run has, and
// goes only when nothing else is held.
double file_frame_peak(const ImageFileInfo& in0, const ImageFileInfo& in1, const std::wstring& ext,
                       bool output_counts = true);

// The threads a run starts once its engines are loaded: its own (the
// loader or the stream reader, the processing threads, the savers or the
// stream writer) and the OpenMP runtime's (the loader team's members beside
// the loader, a CPU entry's workers beside its processing thread). A team
// has as many members as it asks for, up to team_limit (the runtime's
// thread limit); workers gives each entry's team, 1 for a GPU entry. The
// main thread's team, which loaded the engines, runs already.
struct ThreadsToStart
{
    int64_t own;
    int64_t members;
};
ThreadsToStart count_threads_to_start(const ThreadCounts& counts, const std::vector<int>& workers, int team_limit);

// What the threads about to start take, in bytes: their stacks (all
// writable), the guard page below each (address space only), and the
// address space the C library's heap arenas still map for them.
struct ThreadShare
{
    int64_t threads;
    double stacks;
    double guards;
    double arenas;
};

// The share of the threads, as the system gives them their stacks: ours
// the default one, the runtime's its own (a team's members are tried first
// by as many threads of ours, so each takes the larger of the two).
ThreadShare share_of_threads(const ThreadsToStart& threads);

// What the run may take once the engines are loaded, from what the process
// may still take: less what the threads about to start take, of memory (2
// MB of stack pages in use each), of address space (their stacks and
// guards, and the arena to come where it can still be made) and of data
// (their stacks).
double run_budget(const MemoryHeadroom& room, const ThreadShare& share);

// The admission for the run, when it has CPU entries: its budget is what
// the process may still take now, less what the threads about to start
// take of it. Fills memory and returns the admission to keep (null without
// CPU entries).
MemoryAdmission* create_run_admission(const std::vector<Lattix*>& engines, const std::vector<int>& gpuid,
                                      const ThreadsToStart& threads, bool stream_mode, RunMemory& memory);
