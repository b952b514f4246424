// Warp bench: the layer's CPU loop on a 1920x1080 frame of 3 and 8 channels
// at 1, 2, 4 and 8 threads, as bytes moved per second (the image and the
// flow read once, the output written once) beside the machine's memcpy
// bandwidth measured in the same run. Prints a table; not a test.
//
//   bench_warp [loops=10]
//
// "loop" reuses the output buffer, as a caller that keeps it would; "forward"
// hands the layer an empty output each time, as a network does, so it also
// pays for a fresh allocation and its first-touch page faults.
#include <omp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "mat.h"
#include "warp.h"

static double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Fastest of loops runs of f, after one warm-up run.
template<class F>
static double fastest(int loops, F f)
{
    f();
    double best = 1e30;
    for (int i = 0; i < loops; i++)
    {
        const double t0 = now_seconds();
        f();
        best = std::min(best, now_seconds() - t0);
    }
    return best;
}

// memcpy of size bytes split into threads contiguous pieces; bytes read plus
// written per second.
static double memcpy_bandwidth(size_t size, int threads, int loops)
{
    std::vector<unsigned char> src(size, 1), dst(size, 0);
    const double t = fastest(loops, [&]() {
        #pragma omp parallel for num_threads(threads) schedule(static)
        for (int i = 0; i < threads; i++)
        {
            const size_t begin = size / threads * i;
            const size_t end = i == threads - 1 ? size : size / threads * (i + 1);
            memcpy(&dst[begin], &src[begin], end - begin);
        }
    });
    return 2.0 * size / t;
}

// A frame of c channels and a flow of up to a few pixels in every direction.
static void make_inputs(int w, int h, int c, std::vector<ncnn::Mat>& bottoms)
{
    bottoms.resize(2);
    bottoms[0].create(w, h, c);
    bottoms[1].create(w, h, 2);
    for (int q = 0; q < c; q++)
    {
        float* p = bottoms[0].channel(q);
        for (int i = 0; i < w * h; i++)
            p[i] = (float)((i * 7 + q * 13) % 256) / 255.f;
    }
    for (int q = 0; q < 2; q++)
    {
        float* p = bottoms[1].channel(q);
        for (int i = 0; i < w * h; i++)
            p[i] = (float)((i * 31 + q * 17) % 97) / 97.f * 8.f - 4.f;
    }
}

int main(int argc, char** argv)
{
    const int loops = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    const int w = 1920, h = 1080;
    const int thread_counts[] = {1, 2, 4, 8};

    // memcpy on a buffer larger than any cache, as large as the 8-channel case
    const size_t copy_size = (size_t)w * h * 18 * sizeof(float);
    printf("memcpy of %.0f MB (read + written per second):\n", copy_size / 1e6);
    double copy_bw[4];
    for (int i = 0; i < 4; i++)
    {
        copy_bw[i] = memcpy_bandwidth(copy_size, thread_counts[i], loops);
        printf("  %d threads  %6.2f GB/s\n", thread_counts[i], copy_bw[i] / 1e9);
    }
    const double best_copy = *std::max_element(copy_bw, copy_bw + 4);

    printf("\nWarp CPU, %dx%d, best of %d (GB/s read + written; ratio to the best memcpy %.2f GB/s):\n", w, h, loops,
           best_copy / 1e9);
    printf("channels threads busy    loop ms   loop GB/s  ratio   forward ms  forward GB/s  ratio\n");

    std::unique_ptr<ncnn::Layer> warp(Warp_layer_creator(0));
    for (int c : {3, 8})
    {
        std::vector<ncnn::Mat> bottoms;
        make_inputs(w, h, c, bottoms);
        const double bytes = (double)w * h * (2 * c + 2) * sizeof(float);
        for (int threads : thread_counts)
        {
            ncnn::Option opt;
            opt.num_threads = threads;

            std::vector<ncnn::Mat> kept(1);
            const double loop_s = fastest(loops, [&]() { warp->forward(bottoms, kept, opt); });
            const double forward_s = fastest(loops, [&]() {
                std::vector<ncnn::Mat> fresh(1);
                warp->forward(bottoms, fresh, opt);
            });
            printf("%8d %7d %4d  %9.2f  %10.2f  %5.2f  %11.2f  %12.2f  %5.2f\n", c, threads, std::min(threads, c),
                   loop_s * 1e3, bytes / loop_s / 1e9,
                   best_copy / (bytes / loop_s), forward_s * 1e3, bytes / forward_s / 1e9, best_copy / (bytes / forward_s));
        }
    }
    printf("\nbusy: threads that get channels (the loop is split over channels only)\n"
           "ratio: how many times the best memcpy bandwidth exceeds the warp's\n");
    return 0;
}
