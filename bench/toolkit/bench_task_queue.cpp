// Task hand-offs per second through TaskQueue, with the programs' own kind of
// Task (a path and a reference-counted image header).
//
//   bench_task_queue [tasks]      default 1000000 per configuration
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mat.h"
#include "task_queue.h"

struct Task
{
    // -233 is the id that tells a consumer to stop; producers use ids from 0 upwards.
    int id = 0;
    std::wstring path;
    ncnn::Mat image;
};

static double run(int producers, int consumers, int tasks)
{
    TaskQueue<Task> queue;
    // All producers share this one pixel buffer, since copying a Mat only raises its reference
    // count.
    ncnn::Mat image(64, 64, (size_t)3u, 3);
    // The division drops any remainder: 10 tasks over 4 producers become 2 each, 8 in all. The
    // rate at the end therefore counts per_producer * producers, not tasks.
    const int per_producer = tasks / producers;

    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> consuming;
    for (int c = 0; c < consumers; c++)
    {
        consuming.emplace_back([&]
        {
            Task task;
            // Each consumer leaves after taking a single end mark.
            for (queue.take(task); task.id != -233; queue.take(task))
            {
            }
        });
    }
    std::vector<std::thread> producing;
    for (int p = 0; p < producers; p++)
    {
        producing.emplace_back([&]
        {
            Task task;
            task.path = L"/some/output/directory/frame000123.png";
            task.image = image;
            for (int i = 0; i < per_producer; i++)
            {
                task.id = i;
                queue.put(task);
            }
        });
    }
    // The producers must be done before any end mark is queued, or consumers could stop while
    // tasks are still being put.
    for (std::thread& t : producing)
        t.join();
    Task end;
    end.id = -233;
    // One mark per consumer; with fewer, some would wait forever and the joins below would not
    // return.
    for (int c = 0; c < consumers; c++)
        queue.put(end);
    for (std::thread& t : consuming)
        t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return per_producer * producers / seconds;
}

int main(int argc, char** argv)
{
    const int tasks = argc > 1 ? atoi(argv[1]) : 1000000;
    if (tasks <= 0)
    {
        fprintf(stderr, "usage: bench_task_queue [tasks]\n");
        return 1;
    }
    printf("| producers | consumers | hand-offs/s (best of 3) |\n|---|---|---|\n");
    const int configs[][2] = {{1, 1}, {1, 4}, {4, 4}};
    for (const auto& config : configs)
    {
        double best = 0;
        // The figure is a rate, so the best run is the largest.
        for (int i = 0; i < 3; i++)
            best = std::max(best, run(config[0], config[1], tasks));
        printf("| %d | %d | %.0f |\n", config[0], config[1], best);
        fflush(stdout);
    }
    return 0;
}
