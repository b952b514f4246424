// The records that carry work between the threads of orvex.
//
// Pipeline: the loader (a team of decoders in file mode, or the stream
// reader) puts Tasks into toproc; the processing threads run the engine and
// put them into tosave; the savers (or the stream writer) write the results.
// A Task with id -233 and every other field empty tells a thread to finish.
#pragma once

#include <string>
#include <vector>

#include "mat.h"
#include "platform.h"

#include "frame_ring.h"
#include "task_queue.h"

struct Task
{
    int id;     // job index in file mode, frame number in stream mode
    int scale;  // 0 in file mode, the -s value in stream mode
    int rounds; // 0 in file mode, the -R value in stream mode

    std::wstring inpath;
    std::wstring outpath;

    // A view that neither owns nor counts its pixels: the decoder's malloc'ed
    // buffer in file mode (the saver frees it), a pool slot in stream mode.
    ncnn::Mat inimage;
    // Reference counted; shared by every copy of the Task.
    ncnn::Mat outimage;

    Task()
        : id(0), scale(0), rounds(0)
    {
    }
};

enum { END_TASK_ID = -233 };

// toproc: loader -> processing threads; tosave: processing threads -> savers.
extern TaskQueue<Task> toproc;
extern TaskQueue<Task> tosave;

// The ring of raw input frames of stream mode. A slot's use_count is 1 from
// the moment the reader claims it until the writer has written the frame
// made from it, so at most capacity frames are in flight.
typedef FrameRing StreamFramePool;

// Thread argument records: owned by main until the thread is joined; read
// only by their thread, except result, which only that thread writes.
struct LoaderArgs
{
    int scale;
    int jobs_load;
    std::vector<std::wstring> inpaths;
    std::vector<std::wstring> outpaths;
};

struct StreamReaderArgs
{
    StreamFramePool* pool;
    int scale;
    int rounds;
    int result;
};

class Orvex;

struct ProcessorArgs
{
    const Orvex* engine;
};

struct SaverArgs
{
    int verbose;
};

struct StreamWriterArgs
{
    StreamFramePool* pool;
    int result;
};
