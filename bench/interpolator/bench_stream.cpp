// Stream-mode figures of lattix with the engine's generation-4 test fixture:
// frames per second against the engine alone on the same frames and rows
// (as many threads sharing it as lattix's default, 2), and the peak resident
// memory over streams of growing length, which must stay flat.
//
//   bench_stream [width=128] [height=72] [rows=200] [loops=3] [long rows=500,1000,2000,4000]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bench_lattix.h"
#include "gpu.h"
#include "lattix_fixtures.h"
#include "run_process.h"
#include "scratch_dir.h"
#include "unicode.h"

// Rows 0 0.5, 1 0.5, ... over rows + 1 frames of raw BGR.
static void make_stream(const ScratchDir& dir, int width, int height, int rows, std::string& input)
{
    // Row p asks for a frame halfway between frames p and p + 1, so the last row needs frame
    // number rows, which is why the stream below is one frame longer than the table.
    std::string table;
    for (int p = 0; p < rows; p++)
        table += std::to_string(p) + " 0.5\n";
    dir.write("rows.txt", std::vector<unsigned char>(table.begin(), table.end()));

    // a few distinct frames, repeated: the content does not change the cost
    std::vector<Frame> frames;
    for (int i = 0; i < 7; i++)
        frames.push_back(random_frame(width, height, i + 1));
    input.clear();
    // The cast comes before the width, height and byte factors so that the product is formed in
    // size_t. At the default 128x72, 200 rows need 201 * 27648 = 5557248 bytes.
    input.reserve((size_t)(rows + 1) * width * height * 3);
    for (int i = 0; i <= rows; i++)
        input.append(frames[i % 7].pixels.begin(), frames[i % 7].pixels.end());
}

// Needs make_stream to have run first on the same dir: rows.txt and the model directory are named
// relative to the working directory, which is set to dir.root.
static RunResult run_stream(const ScratchDir& dir, int width, int height, const std::string& input)
{
    RunOptions options;
    options.cwd = dir.root;
    options.stdin_data = input;
    options.timeout_seconds = 3600;
    return run_process({LATTIX_PATH, "-i", "pipe", "-o", "pipe", "-W", std::to_string(width), "-H",
                        std::to_string(height), "-T", "rows.txt", "-m", "lattix-v4-fixture"},
                       options);
}

int main(int argc, char** argv)
{
    const int width = argc > 1 ? atoi(argv[1]) : 128;
    const int height = argc > 2 ? atoi(argv[2]) : 72;
    const int rows = argc > 3 ? atoi(argv[3]) : 200;
    const int loops = argc > 4 ? atoi(argv[4]) : 3;
    std::vector<int> long_rows = {500, 1000, 2000, 4000};
    if (argc > 5)
    {
        long_rows.clear();
        // strtok cuts argv[5] in place. An empty argument leaves the list empty, and the memory
        // section then prints its heading alone.
        for (char* item = strtok(argv[5], ","); item; item = strtok(0, ","))
            long_rows.push_back(atoi(item));
    }
    // atoi gives 0 for text that is not a number, so such an argument also ends here.
    if (width < 1 || height < 1 || rows < 1 || loops < 1)
    {
        fprintf(stderr, "usage: bench_stream [width] [height] [rows] [loops] [long rows,...]\n");
        return 1;
    }

    ScratchDir dir;
    if (!write_lattix_fixture(dir.path("lattix-v4-fixture"), 4))
        return 1;

    // frames per second
    {
        std::string input;
        make_stream(dir, width, height, rows, input);
        const size_t frame_bytes = (size_t)width * height * 3;
        std::vector<ncnn::Mat> frames;
        // Each Mat wraps a frame's bytes inside input without copying them, so input must neither
        // change nor go away while frames is in use. It is declared first and therefore destroyed
        // last.
        for (int i = 0; i <= rows; i++)
            frames.push_back(ncnn::Mat(width, height, (void*)(input.data() + i * frame_bytes), (size_t)3u, 3));
        std::vector<EngineJob> jobs;
        // The jobs point at elements of frames, so that vector must be complete before this loop
        // and must not grow afterwards.
        for (int p = 0; p < rows; p++)
            jobs.push_back({&frames[p], &frames[p + 1], 0.5f});

        printf("%d rows of %dx%d frames, generation-4 fixture model, %d loops\n", rows, width, height, loops);
        std::vector<double> lattix_fps, engine_fps;
        for (int l = 0; l < loops; l++)
        {
            const double t0 = now_seconds();
            RunResult r = run_stream(dir, width, height, input);
            const double t = now_seconds() - t0;
            // The size is checked as well as the status, because a run that wrote too few frames
            // would otherwise count as a fast one. 200 rows of 128x72 must give 5529600 bytes.
            if (r.status != 0 || r.out.size() != (size_t)rows * frame_bytes)
            {
                fprintf(stderr, "lattix failed: %s\n", r.err.c_str());
                return 1;
            }
            lattix_fps.push_back(rows / t);

            // the engine alone, with the set-up that lattix pays too
            const double e0 = now_seconds();
            ncnn::create_gpu_instance();
            {
                // The block destroys the engine before destroy_gpu_instance takes away the
                // instance it runs on.
                Lattix engine(ncnn::get_default_gpu_index(), false, false, false, 1, false, true, 32);
                if (engine.load(dir.wide("lattix-v4-fixture")) != 0)
                    return 1;
                run_engine_jobs(engine, jobs, 2);
            }
            ncnn::destroy_gpu_instance();
            engine_fps.push_back(rows / (now_seconds() - e0));
        }
        const Figures a = summarise(lattix_fps);
        const Figures b = summarise(engine_fps);
        printf("lattix stream            min %8.1f  avg %8.1f  max %8.1f frames/s\n", a.min, a.avg, a.max);
        printf("engine alone, with set-up min %8.1f  avg %8.1f  max %8.1f frames/s\n", b.min, b.avg, b.max);
        // The highest rate belongs to the fastest loop, so the ratio of the maxima compares the
        // runs least disturbed by other load.
        printf("ratio lattix / engine alone: of the maxima %.3f, of the averages %.3f (goal >= 0.95)\n", a.max / b.max,
               a.avg / b.avg);
    }

    // peak resident memory against the stream's length
    printf("\npeak resident memory of lattix by stream length (%dx%d frames):\n", width, height);
    // At 128x72 the 4000-row stream is about 105 MiB, so a run that held its whole input would
    // stand out clearly against the 500-row one.
    for (int n : long_rows)
    {
        std::string input;
        make_stream(dir, width, height, n, input);
        const double t0 = now_seconds();
        RunResult r = run_stream(dir, width, height, input);
        if (r.status != 0)
        {
            fprintf(stderr, "lattix failed: %s\n", r.err.c_str());
            return 1;
        }
        printf("  %6d rows  %8ld KiB  (%.1f s)\n", n, r.max_rss_kb, now_seconds() - t0);
    }
    return 0;
}
