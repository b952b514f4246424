// The lattix command line: option values, the parser and the checks.
#pragma once

#include <string>
#include <vector>

#include "model_generation.h"

struct Options
{
    std::wstring input0path;
    std::wstring input1path;
    std::wstring inputpath;
    std::wstring outputpath;
    int numframe;
    float timestep;
    std::wstring modeldir;
    std::vector<int> gpuid;
    int jobs_load;
    std::vector<int> jobs_proc;
    int jobs_save;
    std::wstring pattern; // -f
    float quality;
    int verbose;
    int spatial_tta;
    int temporal_tta;
    int half_res_flow;
    int width;
    int height;
    std::wstring control_table_path;

    // Values that could not be read (overflow, a -j without ':'): each is
    // refused by the check that owns the value.
    bool numframe_invalid;
    bool jobs_invalid;
    bool jobs_proc_invalid;
    bool width_invalid;
    bool height_invalid;

    // derived by check_options
    bool stream_mode;
    bool two_image_mode;
    std::wstring stem;   // directory mode's output names: stem formatted with the number,
    std::wstring format; // then "." and the format
    ModelGeneration model;

    Options();
};

enum ParseResult
{
    PARSE_OK,
    PARSE_REFUSED,   // the notice has been printed
    PARSE_LIST_GPUS, // -l: list the GPUs and stop, later arguments unread
};

// Reads the arguments (argv[0] is the program) into opt.
ParseResult parse_options(const std::vector<std::wstring>& args, Options& opt);

// Runs the checks of the command line in order, switching the standard
// streams to binary in stream mode, and derives the mode, the output stem
// and format, and the model generation. Returns 0, or -1 after printing
// exactly one message (or the notice).
int check_options(Options& opt);

// Splits an -f pattern at its last '.': the stem before it ("%08d" when
// empty or when there is no '.'), the extension after it (the whole pattern
// when there is no '.').
void split_pattern(const std::wstring& pattern, std::wstring& stem, std::wstring& ext);

void print_usage();
