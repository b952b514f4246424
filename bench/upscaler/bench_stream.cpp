// Stream mode: frames per second through orvex against the engine alone on
// the same frames, and orvex's resident memory over a long stream, sampled
// as the frames come out (it must stay flat: the pool and the queues bound
// what is in flight).
//
//   bench_stream [frames=2000] [width=64] [height=48] [model=bicubic-x2] [rounds=1]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_common.h"
#include "fixtures.h"
#include "gpu.h"
#include "unicode.h"

extern char** environ;

// Resident set size and its peak of a process, in kilobytes.
static void read_memory(pid_t pid, long* rss, long* hwm)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
    FILE* fp = fopen(path, "r");
    // The caller's figures stay as they were when the process has no status file to open.
    if (!fp)
        return;
    char line[256];
    while (fgets(line, sizeof(line), fp))
    {
        // sscanf stores a number only on the line whose label matches, so other lines change
        // nothing. An exited process not yet waited for has no such lines, and the previous sample
        // remains.
        sscanf(line, "VmRSS: %ld", rss);
        sscanf(line, "VmHWM: %ld", hwm);
    }
    fclose(fp);
}

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? atoi(argv[1]) : 2000;
    const int width = argc > 2 ? atoi(argv[2]) : 64;
    const int height = argc > 3 ? atoi(argv[3]) : 48;
    const std::string model = argc > 4 ? argv[4] : "bicubic-x2";
    const int rounds = argc > 5 ? atoi(argv[5]) : 1;
    // The scale is the last character of the model name: "bicubic-x2" gives 2.
    const int scale = model[model.size() - 1] - '0';
    const std::string models = std::string(ORVEX_SOURCE_DIR) + "/models";

    int factor = 1;
    // Each round enlarges the previous result, so three rounds at x2 give a factor of 8.
    for (int r = 0; r < rounds; r++)
        factor *= scale;
    const size_t in_bytes = (size_t)width * height * 3;
    // For 64x48 frames, 9216 bytes go in, and one round at x2 brings 36864 out.
    const size_t out_bytes = in_bytes * factor * factor;

    // a few distinct frames, cycled
    std::vector<Image> distinct;
    for (int i = 0; i < 16; i++)
        distinct.push_back(make_pattern(width, height, 3, i));
    printf("%d frames of %dx%d, model %s, %d round(s)\n", frames, width, height, model.c_str(), rounds);

    // orvex
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe))
        return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The child must not keep the parent's ends. If it held the write end of its own input, it
    // would never see that input end.
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    const std::vector<std::string> args = {ORVEX_PATH, "-i", "pipe", "-o", "pipe", "-W", std::to_string(width), "-H", std::to_string(height),
                                           "-m", models, "-n", model, "-s", std::to_string(scale), "-R", std::to_string(rounds)};
    // These pointers refer into the strings of args, which therefore has to outlive the spawn; a
    // null pointer closes the list.
    std::vector<char*> argp;
    for (const std::string& a : args)
        argp.push_back((char*)a.c_str());
    argp.push_back(0);

    const double t0 = now_seconds();
    pid_t pid;
    if (posix_spawn(&pid, argp[0], &actions, 0, argp.data(), environ) != 0)
        return 1;
    // The parent drops the child's ends. While it held the write end of the output pipe, the read
    // loop below could not reach end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);

    // Feeding needs its own thread: if one thread did both, it could block writing to a full input
    // pipe while the child blocks on a full output pipe.
    std::thread feeder([&]() {
        for (int n = 0; n < frames; n++)
        {
            const Image& f = distinct[n % distinct.size()];
            if (write(in_pipe[1], f.px.data(), in_bytes) != (ssize_t)in_bytes)
                break;
        }
        // Closing the pipe is what tells the child that the stream is over.
        close(in_pipe[1]);
    });

    std::vector<char> buf(1 << 20);
    size_t received = 0;
    int next_sample = 1;
    double t_first = 0, t_last = 0;
    long rss = 0, hwm = 0;
    printf("frames out    RSS (MB)   peak RSS (MB)\n");
    for (;;)
    {
        ssize_t n = read(out_pipe[0], buf.data(), buf.size());
        if (n <= 0)
            break;
        received += (size_t)n;
        // Reads don't line up with frames, so whole frames are worked out from the running byte
        // total.
        const int out_frames = (int)(received / out_bytes);
        if (out_frames >= 1 && t_first == 0)
            t_first = now_seconds();
        // Ten samples, one per tenth of the stream: with 2000 frames they fall due at 200, 400 and
        // so on. A read that crosses several tenths prints one row, and later reads catch up.
        if (out_frames >= next_sample * frames / 10 && next_sample <= 10)
        {
            read_memory(pid, &rss, &hwm);
            printf("%10d %11.1f %15.1f\n", out_frames, rss / 1024.0, hwm / 1024.0);
            next_sample++;
        }
    }
    t_last = now_seconds();
    feeder.join();
    int status = 0;
    waitpid(pid, &status, 0);
    // This covers process start, model loading and exit as well as the frames.
    const double wall = now_seconds() - t0;
    if (received != out_bytes * frames)
    {
        fprintf(stderr, "orvex gave %zu bytes, not %zu\n", received, out_bytes * frames);
        return 1;
    }

    // engine alone, on the same frames
    double engine_wall = 0;
    ncnn::create_gpu_instance();
    {
        // The inner scope destroys the engine before destroy_gpu_instance takes away the device it
        // uses.
        Orvex engine(ncnn::get_default_gpu_index(), false);
        engine.load(wide_from_bytes(models + "/" + model + ".param"), wide_from_bytes(models + "/" + model + ".bin"));
        engine.scale = scale;
        engine.tilesize = 100;
        engine.tile_margin = 10;
        engine.quiet = true;
        std::vector<ncnn::Mat> inputs;
        for (int n = 0; n < frames; n++)
        {
            Image& f = distinct[n % distinct.size()];
            // The Mat wraps the pixels without copying, so thousands of inputs share 16 buffers,
            // and distinct has to outlive them.
            inputs.push_back(ncnn::Mat(width, height, (void*)f.px.data(), (size_t)3, 3));
        }
        // The helper makes a single pass, which compares fairly only with one round. Otherwise
        // engine_wall stays 0 and its line is not printed.
        if (rounds == 1)
            engine_wall = run_engine_alone(engine, inputs, scale, 2);
    }
    ncnn::destroy_gpu_instance();

    // The second rate leaves out the first frame, whose arrival starts that clock: 2000 frames
    // span 1999 intervals.
    printf("orvex:        %.1f frames/s over the whole run (%.2f s), %.1f frames/s from the first frame out\n",
           frames / wall, wall, (frames - 1) / (t_last - t_first));
    if (engine_wall > 0)
        printf("engine alone: %.1f frames/s (%.2f s); ratio of wall times %.3f\n", frames / engine_wall, engine_wall, wall / engine_wall);
    return 0;
}
