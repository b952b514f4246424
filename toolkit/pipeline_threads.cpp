#include "pipeline_threads.h"

#include <algorithm>

#include "cpu.h"
#include "gpu.h"

void delete_pipeline_threads(PipelineThreads& threads)
{
    delete threads.loader;
    threads.loader = 0;
    for (size_t i = 0; i < threads.processors.size(); i++)
        delete threads.processors[i];
    threads.processors.clear();
    for (size_t i = 0; i < threads.savers.size(); i++)
        delete threads.savers[i];
    threads.savers.clear();
}

void fill_gpu_entry_defaults(std::vector<int>& gpuid, std::vector<int>& jobs_proc)
{
    if (gpuid.empty())
        gpuid.push_back(ncnn::get_default_gpu_index());
    if (jobs_proc.empty())
        jobs_proc.assign(gpuid.size(), 2);
}

void clamp_load_save_threads(int* jobs_load, int* jobs_save, bool stream_mode)
{
    const int cpu_count = std::max(ncnn::get_cpu_count(), 1);
    *jobs_load = std::min(*jobs_load, cpu_count);
    *jobs_save = std::min(*jobs_save, cpu_count);
    if (stream_mode)
    {
        *jobs_load = 1;
        *jobs_save = 1;
    }
}
