// The lattix program on the CPU entry (-g -1), as a user runs it, for one or
// more builds of it side by side: per configuration and program, wall
// seconds per written frame (min and avg over the runs), CPU seconds (user
// and system) per written frame, minor page faults per written frame and
// peak resident memory, from wait4 of the child. Prints figures; not a test.
//
//   bench_lattix_cpu_runs [-r runs=5] [-m model] [-q] [-k text] [-j l:p:s] lattix [lattix...]
//
// -q runs the short list (no 1920 x 1080 TTA rows, no 3840 x 2160 pair).
// -k runs only the configurations whose label holds text. -j gives every
// run that thread list (else the program's default). "long" runs with
// input and output directories of 64 characters; "dangling" with every
// fourth input a symbolic link to nothing.
// The model defaults to the example models/lattix-v4-even-blend. Runs are
// interleaved: each run of a configuration runs every program once, in
// turn, so that load on the machine falls on all of them alike. Every
// program runs as a link of the same length in the scratch directory, with
// the same arguments: glibc's malloc thresholds move with the size of what
// a process starts with, and so can its speed.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "image_codec.h"
#include "scratch_dir.h"

struct Config
{
    const char* label;
    int w;
    int h;
    int inputs;       // frames (directory mode) or frames on standard input (stream)
    int outputs;      // frames written
    bool stream;      // else directory mode, or a pair when inputs is 2 and outputs 1
    const char* option; // -x, -z or empty
    bool long_names;  // directory mode: input and output directories of 64 characters
    bool dangling = false; // directory mode: every fourth input a link to nothing
};

// The directory names of a configuration: glibc's malloc thresholds, and so
// the speed of a build that leaves its memory to malloc, move with the
// length of the arguments.
static std::string in_name(const Config& c)
{
    return c.long_names ? "in" + std::string(62, 'i') : "in";
}

static std::string out_name(const Config& c)
{
    return c.long_names ? "out" + std::string(61, 'o') : "out";
}

struct Run
{
    double seconds;
    double cpu_seconds;
    long minor_faults;
    long max_rss_kb;
    int status;
};

// A frame of smooth gradients with a little noise, moved by its index, so
// that the codecs cost little next to the engine and pairs differ.
static std::vector<unsigned char> make_frame(int w, int h, int index)
{
    std::vector<unsigned char> bgr((size_t)w * h * 3);
    unsigned int seed = 12345u + index;
    for (int y = 0; y < h; y++)
    {
        for (int x = 0; x < w; x++)
        {
            seed = seed * 1103515245u + 12345u;
            const int noise = (seed >> 16) & 7;
            unsigned char* p = &bgr[((size_t)y * w + x) * 3];
            p[0] = (unsigned char)(x + 3 * index + noise);
            p[1] = (unsigned char)(y + 2 * index + noise);
            p[2] = (unsigned char)((x + y) / 2 + noise);
        }
    }
    return bgr;
}

// Inputs of a configuration in dir: PNGs in dir/in (or a.png and b.png for a
// pair), or raw frames in dir/frames.raw and the control table in
// dir/table.txt for a stream. Returns false when a file cannot be written.
static bool write_inputs(const ScratchDir& dir, const Config& c)
{
    if (c.stream)
    {
        FILE* raw = fopen(dir.path("frames.raw").c_str(), "wb");
        FILE* table = fopen(dir.path("table.txt").c_str(), "w");
        bool ok = raw && table;
        for (int i = 0; ok && i < c.inputs; i++)
        {
            const std::vector<unsigned char> frame = make_frame(c.w, c.h, i);
            ok = fwrite(frame.data(), 1, frame.size(), raw) == frame.size();
        }
        // two rows per pair, pair after pair
        for (int row = 0; ok && row < c.outputs; row++)
            fprintf(table, "%d %s\n", row / 2, row % 2 ? "0.75" : "0.25");
        if (raw)
            ok = fclose(raw) == 0 && ok;
        if (table)
            ok = fclose(table) == 0 && ok;
        return ok;
    }
    if (c.inputs == 2 && c.outputs == 1)
    {
        const std::vector<unsigned char> a = make_frame(c.w, c.h, 0);
        const std::vector<unsigned char> b = make_frame(c.w, c.h, 1);
        return wic_encode_image(dir.wide("a.png"), c.w, c.h, 3, a.data()) == 1
               && wic_encode_image(dir.wide("b.png"), c.w, c.h, 3, b.data()) == 1;
    }
    dir.mkdir(in_name(c));
    for (int i = 0; i < c.inputs; i++)
    {
        char name[128];
        snprintf(name, sizeof(name), "%s/%08d.png", in_name(c).c_str(), i + 1);
        if (c.dangling && i % 4 == 3)
        {
            if (symlink("nothing-here.png", dir.path(name).c_str()) != 0)
                return false;
            continue;
        }
        const std::vector<unsigned char> frame = make_frame(c.w, c.h, i);
        if (wic_encode_image(dir.wide(name), c.w, c.h, 3, frame.data()) != 1)
            return false;
    }
    return true;
}

static std::vector<std::string> arguments(const Config& c, const std::string& program, const std::string& model,
                                          const std::string& jobs)
{
    std::vector<std::string> args = {program};
    if (c.stream)
    {
        args.insert(args.end(), {"-i", "pipe", "-o", "pipe", "-W", std::to_string(c.w), "-H", std::to_string(c.h),
                                 "-T", "table.txt"});
    }
    else if (c.inputs == 2 && c.outputs == 1)
    {
        args.insert(args.end(), {"-0", "a.png", "-1", "b.png", "-o", "out.png", "-s", "0.5"});
    }
    else
    {
        args.insert(args.end(), {"-i", in_name(c), "-o", out_name(c), "-n", std::to_string(c.outputs)});
    }
    args.insert(args.end(), {"-m", model, "-g", "-1"});
    if (!jobs.empty())
        args.insert(args.end(), {"-j", jobs});
    if (c.option[0])
        args.push_back(c.option);
    return args;
}

// Runs args in dir (standard input from frames.raw for a stream, standard
// output and error to files) and waits for it.
static Run run_once(const ScratchDir& dir, const Config& c, const std::vector<std::string>& args)
{
    Run r = {0, 0, 0, 0, -1};
    if (!c.stream && !(c.inputs == 2 && c.outputs == 1))
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir.path(out_name(c)), ignored);
        dir.mkdir(out_name(c));
    }
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back((char*)a.c_str());
    argv.push_back(0);

    const double t0 = now_seconds();
    const pid_t pid = fork();
    if (pid == 0)
    {
        if (chdir(dir.root.c_str()) != 0)
            _exit(127);
        const int in = open(c.stream ? "frames.raw" : "/dev/null", O_RDONLY);
        const int out = open("/dev/null", O_WRONLY);
        const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0)
        return r;
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid)
        return r;
    r.seconds = now_seconds() - t0;
    r.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec
                    + usage.ru_stime.tv_usec * 1e-6;
    r.minor_faults = usage.ru_minflt;
    r.max_rss_kb = usage.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

int main(int argc, char** argv)
{
    setvbuf(stdout, 0, _IOLBF, 0);
    int runs = 5;
    bool quick = false;
    std::string key;
    std::string jobs;
    std::string model = std::string(LATTIX_SOURCE_DIR) + "/models/lattix-v4-even-blend";
    std::vector<std::string> programs;
    for (int i = 1; i < argc; i++)
    {
        if (!strcmp(argv[i], "-r") && i + 1 < argc)
            runs = atoi(argv[++i]);
        else if (!strcmp(argv[i], "-m") && i + 1 < argc)
            model = argv[++i];
        else if (!strcmp(argv[i], "-q"))
            quick = true;
        else if (!strcmp(argv[i], "-k") && i + 1 < argc)
            key = argv[++i];
        else if (!strcmp(argv[i], "-j") && i + 1 < argc)
            jobs = argv[++i];
        else
            programs.push_back(argv[i]);
    }
    if (programs.empty() || runs < 1)
    {
        fprintf(stderr, "usage: bench_lattix_cpu_runs [-r runs] [-m model] [-q] [-k text] [-j l:p:s] lattix [lattix...]\n");
        return 1;
    }
    model = std::filesystem::absolute(model).string();

    static const Config configs[] = {
        {"dir 640x360, 24 to 48", 640, 360, 24, 48, false, "", false},
        {"dir 640x360, 24 to 48, dangling", 640, 360, 24, 48, false, "", false, true},
        {"dir 640x360, 40 to 79", 640, 360, 40, 79, false, "", false},
        {"dir 640x360, 40 to 79, long", 640, 360, 40, 79, false, "", true},
        {"dir 640x360, 20 to 39, -x", 640, 360, 20, 39, false, "-x", false},
        {"dir 640x360, 40 to 79, -z", 640, 360, 40, 79, false, "-z", false},
        {"stream 640x360, 58 rows", 640, 360, 30, 58, true, "", false},
        {"dir 1920x1080, 40 to 79", 1920, 1080, 40, 79, false, "", false},
        {"stream 1920x1080, 58 rows", 1920, 1080, 30, 58, true, "", false},
        {"dir 1920x1080, 6 to 11, -x", 1920, 1080, 6, 11, false, "-x", false},
        {"dir 1920x1080, 10 to 19, -z", 1920, 1080, 10, 19, false, "-z", false},
        {"pair 3840x2160", 3840, 2160, 2, 1, false, "", false},
    };
    const int quick_count = 9;

    printf("%d runs each, interleaved; model %s; -j %s\n", runs, model.c_str(), jobs.empty() ? "default" : jobs.c_str());
    for (size_t p = 0; p < programs.size(); p++)
        printf("  [%zu] %s\n", p, programs[p].c_str());
    printf("%-32s %4s %9s %9s %9s %12s %9s\n", "", "", "min s/fr", "avg s/fr", "cpu s/fr", "faults/fr", "peak MiB");

    const int count = quick ? quick_count : (int)(sizeof(configs) / sizeof(configs[0]));
    for (int k = 0; k < count; k++)
    {
        const Config& c = configs[k];
        if (std::string(c.label).find(key) == std::string::npos)
            continue;
        ScratchDir dir;
        if (!write_inputs(dir, c))
        {
            printf("%-32s cannot write the inputs\n", c.label);
            continue;
        }
        // links of one length: lattix0, lattix1, ...
        std::vector<std::string> links;
        for (size_t p = 0; p < programs.size(); p++)
        {
            links.push_back(dir.path("lattix" + std::to_string(p)));
            if (symlink(std::filesystem::absolute(programs[p]).c_str(), links.back().c_str()) != 0)
                links.back() = programs[p];
        }

        std::vector<std::vector<Run>> results(programs.size());
        for (int r = 0; r < runs; r++)
        {
            for (size_t p = 0; p < programs.size(); p++)
                results[p].push_back(run_once(dir, c, arguments(c, links[p], model, jobs)));
        }

        for (size_t p = 0; p < programs.size(); p++)
        {
            std::vector<double> seconds;
            double faults = 0;
            double cpu = 0;
            long peak = 0;
            bool failed = false;
            for (const Run& r : results[p])
            {
                failed = failed || r.status != 0;
                seconds.push_back(r.seconds / c.outputs);
                faults += (double)r.minor_faults / c.outputs / runs;
                cpu += r.cpu_seconds / c.outputs / runs;
                peak = r.max_rss_kb > peak ? r.max_rss_kb : peak;
            }
            const Figures f = summarise(seconds);
            printf("%-32s [%zu] %9.4f %9.4f %9.4f %12.0f %9.0f%s\n", p == 0 ? c.label : "", p, f.min, f.avg, cpu,
                   faults, peak / 1024.0, failed ? "  (a run failed)" : "");
        }
    }
    return 0;
}
