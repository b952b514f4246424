// The orvex command line: option values, the parser and the checks.
#pragma once

#include <string>
#include <vector>

struct Options
{
    std::wstring inputpath;
    std::wstring outputpath;
    int scale;
    std::vector<int> tilesize;
    std::wstring modeldir;
    std::wstring modelname;
    std::vector<int> gpuid;
    int jobs_load;
    std::vector<int> jobs_proc;
    int jobs_save;
    std::wstring format;
    int verbose;
    int tta;
    int width;
    int height;
    int rounds;

    // Values that could not be read (overflow, a -j without ':'): each is
    // refused by the check that owns the value.
    bool scale_invalid;
    bool tilesize_invalid;
    bool jobs_invalid;
    bool jobs_proc_invalid;
    bool width_invalid;
    bool height_invalid;
    bool rounds_invalid;

    // derived by check_options
    bool stream_mode;
    std::wstring parampath;
    std::wstring modelpath;
    std::vector<std::wstring> inpaths;
    std::vector<std::wstring> outpaths;

    Options();
};

// Reads the arguments (argv[0] is the program) into opt. Returns 0, or -1
// after printing the notice (-h, an unknown letter, a missing value).
int parse_options(const std::vector<std::wstring>& args, Options& opt);

// Runs the checks in order, switching the standard streams to binary in
// stream mode, and derives the output format, the job lists and the model
// paths. Returns 0, or -1 after printing exactly one message (or the notice).
int check_options(Options& opt);

void print_usage();
