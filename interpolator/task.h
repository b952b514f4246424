// The records that carry work between the threads of lattix.
//
// Pipeline: the loader (a team of decoders in the file modes, or the stream
// reader) puts Tasks into toproc; the processing threads run the engine and
// put them into tosave; the savers (or the stream writer) write the results.
// A Task with id -233 and every other field empty tells a thread to finish.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "mat.h"
#include "platform.h"

#include "frame_ring.h"
#include "memory_admission.h"
#include "task_queue.h"

struct Task
{
    int id; // job index in the file modes, control-table row in stream mode

    // file modes only
    std::wstring in0path;
    std::wstring in1path;
    std::wstring outpath;

    float timestep;

    // stream mode only: the frame numbers of the inputs (in1_frame -1 for
    // the saved copy of frame 0)
    int in0_frame;
    int in1_frame;

    // Views that neither own nor count their pixels: the decoder's malloc'ed
    // buffers in the file modes (the saver frees them), pool slots in stream
    // mode.
    ncnn::Mat in0image;
    ncnn::Mat in1image;
    // Reference counted, shared by every copy of the Task; the engine may
    // replace it by a view of an input (time step 0 or 1).
    ncnn::Mat outimage;

    // what the Task's frames hold of the run's memory (runs with a CPU
    // entry); each stage hands on the copy it updated
    FrameReservation reservation;

    Task()
        : id(0), timestep(0.f), in0_frame(0), in1_frame(0)
    {
    }
};

enum { END_TASK_ID = -233 };

// toproc: loader -> processing threads; tosave: processing threads -> savers.
extern TaskQueue<Task> toproc;
extern TaskQueue<Task> tosave;

// The ring of raw input frames of stream mode. A frame is resident while
// slot_frame of its slot still holds its number. Only the reader changes
// slot_frame and raises use_count (a pin per queued row that uses the
// frame); only the writer lowers it, after the row's frame is written.
struct StreamFramePool : FrameRing
{
    unsigned char* frame0_copy = 0; // for rows with pairIndex -1
};

// Thread argument records: owned by main until the thread is joined; read
// only by their thread, except result, which only that thread writes.
struct FileJobs;
class ControlRows;
struct RunMemory;

struct LoaderArgs
{
    int jobs_load;
    const FileJobs* jobs; // main's, made one at a time by the loaders
    RunMemory* memory;
};

class Lattix;

struct ProcessorArgs
{
    const Lattix* engine;
    RunMemory* memory;
    int workers; // the CPU threads of a CPU entry's calls; 1 on a GPU
};

struct SaverArgs
{
    int verbose;
    float quality;
    RunMemory* memory;
};

struct StreamReaderArgs
{
    StreamFramePool* pool;
    const ControlRows* rows; // main's control table
    RunMemory* memory;
    int result;
};

struct StreamWriterArgs
{
    StreamFramePool* pool;
    int rows;
    RunMemory* memory;
    int result;
};
