#include "run_memory.h"

#include <limits.h>
#include <math.h>

#include <algorithm>

#include "available_memory.h"
#include "cpu_memory.h"
#include "decode_image.h"
#include "encode_image.h"
#include "image_decoders.h"
#include "lattix.h"

double frame_call_need(const RunMemory& memory, int w, int h)
{
    double need = 0;
    for (const Lattix* engine : memory.cpu_engines)
        need = std::max(need, engine->cpu_call_need(w, h));
    return need;
}

double file_frame_bytes(int w, int h, const std::wstring& ext, bool output_counts)
{
    return (output_counts ? 9.0 : 6.0) * w * h + std::ceil(encoding_bytes(ext, w, h));
}

static bool copies_input(float timestep)
{
    return timestep == 0.f || timestep == 1.f;
}

static bool output_counts(const RunMemory& memory, float timestep)
{
    return !copies_input(timestep) || memory.address_space_limited;
}

// a frame that copies an input, or that has no picture, makes no call
static double frame_need(const RunMemory& memory, int w, int h, float timestep)
{
    return copies_input(timestep) || w <= 0 || h <= 0 ? 0.0 : frame_call_need(memory, w, h);
}

// More than any run has: a frame of unknown needs holds the whole run.
static const double UNKNOWN_FRAME_BYTES = 1ull << 50;

// The frames a file's pictures make, as its headers declare them: libwebp's,
// and, should libwebp fail on the file, the other decoder's. 0 x 0 for a
// picture larger than any decoder hands out.
struct DeclaredFrames
{
    int w[2];
    int h[2];
};

static DeclaredFrames declared_frames(const ImageFileInfo& info)
{
    DeclaredFrames frames;
    const ImageHeader* headers[2] = {&info.headers.webp, &info.headers.other};
    for (int i = 0; i < 2; i++)
    {
        const bool fits = headers[i]->width <= INT_MAX && headers[i]->height <= INT_MAX
                          && image_size_acceptable((int)headers[i]->width, (int)headers[i]->height, 3);
        frames.w[i] = fits ? (int)headers[i]->width : 0;
        frames.h[i] = fits ? (int)headers[i]->height : 0;
    }
    return frames;
}

// What the frame holds once decoded, should its first file make a w x h
// picture: nothing where it declares none (decoding then fails first).
static double held_bytes(int w, int h, const std::wstring& ext, bool output_counts)
{
    return w > 0 && h > 0 ? file_frame_bytes(w, h, ext, output_counts) : 0.0;
}

double file_frame_peak(const ImageFileInfo& in0, const ImageFileInfo& in1, const std::wstring& ext,
                       bool output_counts)
{
    if (!in0.known || !in1.known)
        return UNKNOWN_FRAME_BYTES;
    const ImageHeader& webp = in0.headers.webp;
    const ImageHeader& other = in0.headers.other;
    const double picture0 = 3.0 * std::max((double)webp.width * webp.height, (double)other.width * other.height);

    // whichever decoder makes the first picture, the frame holds its size
    const DeclaredFrames frames = declared_frames(in0);
    double held = 0;
    for (int i = 0; i < 2; i++)
        held = std::max(held, held_bytes(frames.w[i], frames.h[i], ext, output_counts));

    const double first = decoding_bytes(in0);
    const double second = picture0 + decoding_bytes(in1);
    return std::min(std::ceil(std::max(std::max(first, second), held)), UNKNOWN_FRAME_BYTES);
}

static const double MB = 1024.0 * 1024.0;

// A side as the message shows it.
static int side(uint32_t declared)
{
    return (int)std::min<uint32_t>(declared, INT_MAX);
}

int reserve_undecoded_frame(RunMemory* memory, FrameReservation& frame, const ImageFileInfo& in0,
                            const ImageFileInfo& in1, const std::wstring& ext, float timestep)
{
    if (!memory || !memory->admission)
        return 0;
    const bool output = output_counts(*memory, timestep);
    const DeclaredFrames frames = declared_frames(in0);
    const double peak = file_frame_peak(in0, in1, ext, output);
    double need = 0;
    double most = peak;
    for (int i = 0; i < 2; i++)
    {
        const double call = frame_need(*memory, frames.w[i], frames.h[i], timestep);
        need = std::max(need, call);
        // a GPU entry may take the frame instead
        const double beside = memory->gpu_entries ? 0.0 : call;
        most = std::max(most, held_bytes(frames.w[i], frames.h[i], ext, output) + beside);
    }

    // the frame could never be held: refused as its call would be, before
    // anything is read (what is not known goes alone instead); the budget
    // first, since most_for_frame reads the system's figures
    const double budget = memory->admission->budget();
    if (in0.known && in1.known && most > budget && most > memory->admission->most_for_frame())
    {
        const ImageHeader& picture = in0.headers.webp.format != IMAGE_FORMAT_NONE ? in0.headers.webp
                                                                                   : in0.headers.other;
        check_cpu_frame_memory(memory->cpu_engines[0]->call_name(), side(picture.width), side(picture.height), most,
                               budget);
        return -1;
    }
    memory->admission->reserve_frame(frame, peak, need);
    return 0;
}

void reserve_file_frame(RunMemory* memory, FrameReservation& frame, int w, int h, const std::wstring& ext,
                        float timestep)
{
    if (memory && memory->admission)
        memory->admission->reserve_frame(frame, file_frame_bytes(w, h, ext, output_counts(*memory, timestep)),
                                         frame_need(*memory, w, h, timestep));
}

void reserve_stream_output(RunMemory* memory, FrameReservation& frame, int w, int h)
{
    if (memory && memory->admission)
        memory->admission->reserve_frame(frame, 3.0 * w * h, frame_call_need(*memory, w, h));
}

void frame_processed(RunMemory* memory, FrameReservation& frame)
{
    if (memory && memory->admission)
        memory->admission->frame_processed(frame);
}

void release_frame(RunMemory* memory, FrameReservation& frame)
{
    if (memory && memory->admission)
        memory->admission->release_frame(frame);
}

static int64_t team_members(int team, int team_limit)
{
    return std::max(std::min(team, team_limit) - 1, 0);
}

ThreadsToStart count_threads_to_start(const ThreadCounts& counts, const std::vector<int>& workers, int team_limit)
{
    ThreadsToStart threads = {0, 0};
    // the stream reader and writer, or the loader and the savers
    threads.own = counts.stream_mode ? 2 : 1 + (int64_t)counts.jobs_save;
    if (!counts.stream_mode)
        threads.members += team_members(counts.jobs_load, team_limit);
    for (size_t i = 0; i < counts.threads_per_entry.size(); i++)
    {
        threads.own += counts.threads_per_entry[i];
        if (counts.cpu_entry[i])
            threads.members += counts.threads_per_entry[i] * team_members(workers[i], team_limit);
    }
    return threads;
}

ThreadShare share_of_threads(const ThreadsToStart& threads)
{
    const ThreadStack ours = default_thread_stack();
    const double member_stack = (double)std::max(ours.stack, openmp_thread_stack_bytes());
    ThreadShare share;
    share.threads = threads.own + threads.members;
    share.stacks = (double)ours.stack * threads.own + member_stack * threads.members;
    share.guards = (double)ours.guard * share.threads;
    share.arenas = (double)heap_arena_address_space_to_come();
    return share;
}

double run_budget(const MemoryHeadroom& room, const ThreadShare& share)
{
    // a thread fills little of its stack
    const double resident = (double)room.resident - 2.0 * MB * share.threads;

    // the arena still to come is made as those threads first allocate, from
    // a mapping of twice its size; where that would not fit beside their
    // stacks it is never made (they map their blocks one by one instead)
    const double beside_stacks = (double)room.below_address_limit - share.stacks - share.guards;
    const double address_space = beside_stacks >= 2 * share.arenas ? beside_stacks - share.arenas : beside_stacks;

    const double data = (double)room.below_data_limit - share.stacks;
    return std::max(std::min(std::min(resident, address_space), data), 0.0);
}

static double available_now()
{
    return (double)available_memory_bytes();
}

MemoryAdmission* create_run_admission(const std::vector<Lattix*>& engines, const std::vector<int>& gpuid,
                                      const ThreadsToStart& threads, bool stream_mode, RunMemory& memory)
{
    for (size_t i = 0; i < engines.size(); i++)
    {
        if (gpuid[i] == -1)
            memory.cpu_engines.push_back(engines[i]);
        else
            memory.gpu_entries = true;
    }
    if (memory.cpu_engines.empty())
        return 0;

    const double budget = run_budget(memory_headroom("/proc"), share_of_threads(threads));
    memory.admission = new MemoryAdmission(budget, available_now, stream_mode);
    memory.address_space_limited = address_space_limited();
    for (size_t i = 0; i < engines.size(); i++)
    {
        if (gpuid[i] == -1)
            engines[i]->set_memory_admission(memory.admission);
    }
    return memory.admission;
}
