#include "run_memory.h"

#include <algorithm>

#include "available_memory.h"
#include "lattix.h"

double frame_call_need(const RunMemory& memory, int w, int h)
{
    double need = 0;
    for (const Lattix* engine : memory.cpu_engines)
        need = std::max(need, engine->cpu_call_need(w, h));
    return need;
}

double file_frame_bytes(int w, int h, const std::wstring& ext)
{
    // measured peaks of libwebp's encoders on a 1920 x 1080 frame: 37 bytes
    // a pixel lossless, 21 lossy (what the -q of the run picks is not known
    // here: lossless is the larger); the PNG and JPEG encoders work row by row
    const bool webp = ext == L"webp" || ext == L"WEBP";
    const double encoding = webp ? 40 : 1;
    return (double)w * h * (9 + encoding);
}

static const double MB = 1024.0 * 1024.0;

void reserve_undecoded_frame(RunMemory* memory, FrameReservation& frame)
{
    if (memory && memory->admission)
        memory->admission->reserve_frame(frame, memory->last_frame_bytes, memory->last_call_need);
}

static void reserve(RunMemory* memory, FrameReservation& frame, double bytes, int w, int h)
{
    const double need = frame_call_need(*memory, w, h);
    memory->last_frame_bytes = bytes;
    memory->last_call_need = need;
    memory->admission->reserve_frame(frame, bytes, need);
}

void reserve_file_frame(RunMemory* memory, FrameReservation& frame, int w, int h, const std::wstring& ext)
{
    if (memory && memory->admission)
        reserve(memory, frame, file_frame_bytes(w, h, ext), w, h);
}

void reserve_stream_output(RunMemory* memory, FrameReservation& frame, int w, int h)
{
    if (memory && memory->admission)
        reserve(memory, frame, 3.0 * w * h, w, h);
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

static double available_now()
{
    return (double)available_memory_bytes();
}

MemoryAdmission* create_run_admission(const std::vector<Lattix*>& engines, const std::vector<int>& gpuid,
                                      int threads_to_start, bool stream_mode, RunMemory& memory)
{
    for (size_t i = 0; i < engines.size(); i++)
    {
        if (gpuid[i] == -1)
            memory.cpu_engines.push_back(engines[i]);
    }
    if (memory.cpu_engines.empty())
        return 0;

    // each thread still to start maps its stack, and the C library may give
    // it an arena of its own: 72 MB of address space, of which it fills
    // little beyond what its frames hold
    const MemoryHeadroom room = memory_headroom("/proc");
    const double resident = (double)room.resident - 2.0 * MB * threads_to_start;
    const double address_space = (double)room.address_space - 72.0 * MB * threads_to_start;
    const double budget = std::max(std::min(resident, address_space), 0.0);
    memory.admission = new MemoryAdmission(budget, available_now, stream_mode);
    for (size_t i = 0; i < engines.size(); i++)
    {
        if (gpuid[i] == -1)
            engines[i]->set_memory_admission(memory.admission);
    }
    return memory.admission;
}
