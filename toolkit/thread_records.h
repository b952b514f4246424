// The argument records of a program's pipeline threads, and their start in
// order behind the gate: the loader (the stream reader, or the file modes'
// team of loaders), the processing threads entry by entry, the savers (or
// the stream writer). The record types are the program's (its task.h).
#pragma once

#include <vector>

#include "pipeline_threads.h"

// Owned by main until the threads are joined.
template <class Loader, class Reader, class Processor, class Saver, class Writer>
struct ThreadRecords
{
    Loader loader;                            // the file modes' team of loaders
    LoaderTeam loader_team;                   // filled by start_pipeline_threads
    Reader reader;                            // stream mode
    std::vector<Processor> processors;        // one per -g entry
    Saver saver;                              // shared by the file modes' savers
    Writer writer;                            // stream mode
};

// What the program's threads run. A processing thread of a CPU entry first
// runs prepare_cpu_entry (null: none).
struct ThreadRoutines
{
    void* (*load)(void*);
    void* (*load_stream)(void*);
    void* (*proc)(void*);
    int (*prepare_cpu_entry)(void*);
    void* (*save)(void*);
    void* (*save_stream)(void*);
};

// How many threads of each kind start: one stream reader and one stream
// writer in stream mode, else a loader with a team of jobs_load (itself
// included) and jobs_save savers;
// threads_per_entry[i] processing threads of -g entry i.
struct ThreadCounts
{
    bool stream_mode;
    int jobs_load;
    std::vector<int> threads_per_entry;
    std::vector<bool> cpu_entry;
    int jobs_save;
};

// Starts the threads with the records the program filled (all but the
// loader team; one processor record per entry). Returns 0, or -1 after
// the message of the first that could not start or prepare (none is tried
// after it).
template <class Records>
int start_pipeline_threads(PipelineThreads& threads, Records& records, const ThreadRoutines& routines,
                           const ThreadCounts& counts)
{
    if (counts.stream_mode)
    {
        if (start_stream_reader_thread(threads, routines.load_stream, &records.reader) != 0)
            return -1;
    }
    else
    {
        records.loader_team.load = routines.load;
        records.loader_team.args = &records.loader;
        records.loader_team.members = counts.jobs_load;
        if (start_loader_team(threads, &records.loader_team) != 0)
            return -1;
    }

    for (size_t i = 0; i < counts.threads_per_entry.size(); i++)
    {
        const bool cpu_entry = counts.cpu_entry[i];
        for (int j = 0; j < counts.threads_per_entry[i]; j++)
        {
            if (start_processing_thread(threads, routines.proc, &records.processors[i], j, (int)i, cpu_entry,
                                        cpu_entry ? routines.prepare_cpu_entry : 0)
                != 0)
                return -1;
        }
    }

    if (counts.stream_mode)
        return start_saver_thread(threads, routines.save_stream, &records.writer, -1);
    for (int t = 0; t < counts.jobs_save; t++)
    {
        if (start_saver_thread(threads, routines.save, &records.saver, t) != 0)
            return -1;
    }
    return 0;
}
