/*
 * Turns the command line into an Options value in two passes. Parsing only stores what each option
 * gave, with flags for numbers that could not be taken; checking then decides the mode, derives
 * the output stem, format and model generation, and prints a message for the first rule broken.
 * The checks share state through Options: the stream check sets stream_mode, which the later ones
 * read, so they must run in their present order and only after parsing has returned PARSE_OK.
 */
#include "options.h"

#include <math.h>
#include <stdio.h>

#include "c_numbers.h"
#include "console.h"
#include "int_parse.h"
#include "option_reader.h"
#include "paths.h"

// A frame count of 0 and a time step of 0.5 also stand for "not given": check_model compares
// against exactly these values, so changing either default means changing that test too. The GPU
// list and its processing counts start empty and are filled in by main once the GPU instance
// exists.
Options::Options()
    : numframe(0), timestep(0.5f), modeldir(L"lattix-v2.3"), jobs_load(1), jobs_save(2), pattern(L"%08d.png"),
      quality(100.f), verbose(0), spatial_tta(0), temporal_tta(0), half_res_flow(0), width(0), height(0),
      numframe_invalid(false), jobs_invalid(false), jobs_proc_invalid(false), width_invalid(false),
      height_invalid(false), stream_mode(false), two_image_mode(false), model()
{
}

void print_usage()
{
    fprintf(stderr, "Usage: lattix -0 infile -1 infile1 -o outfile [options]...\n");
    fprintf(stderr, "       lattix -i indir -o outdir [options]...\n");
    fprintf(stderr, "       lattix -i pipe -o pipe -W width -H height -T table [options]...\n\n");
    fprintf(stderr, "  -0 input0-path    first input image (jpg/png/webp/...)\n");
    fprintf(stderr, "  -1 input1-path    second input image\n");
    fprintf(stderr, "  -i input-path     input frame directory, or pipe\n");
    fprintf(stderr, "  -o output-path    output image (jpg/png/webp) or directory, or pipe\n");
    fprintf(stderr, "  -n num-frame      output frame count of directory mode (default=twice the input count)\n");
    fprintf(stderr, "  -s time-step      time step of the two-image mode (0~1, default=0.5)\n");
    fprintf(stderr, "  -m model-path     model directory (default=lattix-v2.3)\n");
    fprintf(stderr, "  -g gpu-id         gpu device to use, -1 for the cpu (default=auto) can be 0,1,2 for multi-gpu\n");
    fprintf(stderr, "  -j load:proc:save thread count for load/proc/save (default=1:2:2) can be 1:2,2,2:2 for multi-gpu\n");
    fprintf(stderr, "  -f pattern        output name pattern of directory mode (default=%%08d.png)\n");
    fprintf(stderr, "  -q quality        webp quality, 100 or more is lossless (default=100)\n");
    fprintf(stderr, "  -v                verbose output\n");
    fprintf(stderr, "  -x                enable spatial tta mode\n");
    fprintf(stderr, "  -z                enable temporal tta mode\n");
    fprintf(stderr, "  -u                enable half-resolution flow (older models)\n");
    fprintf(stderr, "  -l                list the gpu devices\n");
    fprintf(stderr, "  -W width -H height  frame size of stream mode (raw bgr24 frames)\n");
    fprintf(stderr, "  -T table          control table of stream mode: one row per output frame\n");
}

// Stores values without judging their ranges. A plain option given twice keeps its last value,
// since each case simply assigns.
ParseResult parse_options(const std::vector<std::wstring>& args, Options& opt)
{
    // A colon marks a letter that takes a value. A letter added here also needs a case in the
    // switch, or it ends in the default branch and prints the usage text.
    static const wchar_t optstring[] = L"0:1:i:o:n:s:m:g:j:f:q:vxzulhW:H:T:";

    // Index 0 is the program's own name, so reading starts after it.
    size_t optind = 1;
    wchar_t letter;
    const wchar_t* optarg;
    for (;;)
    {
        const OptionStep step = next_option(args, optstring, &optind, &letter, &optarg);
        if (step == OPTION_END)
            break;
        if (step == OPTION_REFUSED)
        {
            print_usage();
            return PARSE_REFUSED;
        }

        switch (letter)
        {
        case L'0':
            opt.input0path = optarg;
            break;
        case L'1':
            opt.input1path = optarg;
            break;
        case L'i':
            opt.inputpath = optarg;
            break;
        case L'o':
            opt.outputpath = optarg;
            break;
        case L'n':
            // A bad number does not stop the parsing; the flag carries it to check_mode, which
            // knows whether the frame count matters.
            read_int_option(optarg, &opt.numframe, &opt.numframe_invalid);
            break;
        case L's':
            opt.timestep = (float)wtof_c(optarg);
            break;
        case L'm':
            opt.modeldir = optarg;
            break;
        case L'g':
            // an index beyond 32 bits is clamped, and the GPU check refuses it
            opt.gpuid = parse_optarg_int_array(optarg);
            break;
        case L'j':
            read_thread_counts(optarg, &opt.jobs_load, &opt.jobs_proc, &opt.jobs_save, &opt.jobs_invalid,
                               &opt.jobs_proc_invalid);
            break;
        case L'f':
            opt.pattern = optarg;
            break;
        case L'q':
            opt.quality = (float)wtof_c(optarg);
            break;
        case L'v':
            opt.verbose = 1;
            break;
        case L'x':
            opt.spatial_tta = 1;
            break;
        case L'z':
            opt.temporal_tta = 1;
            break;
        case L'u':
            opt.half_res_flow = 1;
            break;
        // Returns at once, so options after -l are not read and check_options is not run; listing
        // the GPUs needs no paths or model.
        case L'l':
            return PARSE_LIST_GPUS;
        case L'W':
            read_int_option(optarg, &opt.width, &opt.width_invalid);
            break;
        case L'H':
            read_int_option(optarg, &opt.height, &opt.height_invalid);
            break;
        case L'T':
            opt.control_table_path = optarg;
            break;
        default: // -h
            print_usage();
            return PARSE_REFUSED;
        }
    }

    return PARSE_OK;
}

// Returns -1 so that a check can print its message and fail in one statement. The message goes
// through "%s", so a percent sign in it would print as it stands.
static int refuse(const char* message)
{
    fprintf(stderr, "%s", message);
    return -1;
}

// Splits at the last dot, so "a.b%d.png" gives the stem "a.b%d" and the extension part "png".
// Without a dot the whole pattern is the format: "png" leaves the stem empty, which then becomes
// "%08d", as it does for ".png".
void split_pattern(const std::wstring& pattern, std::wstring& stem, std::wstring& ext)
{
    const size_t dot = pattern.rfind(L'.');
    if (dot == std::wstring::npos)
    {
        stem.clear();
        ext = pattern;
    }
    else
    {
        stem = pattern.substr(0, dot);
        ext = get_file_extension(pattern);
    }
    if (stem.empty())
        stem = L"%08d";
}

// Checks 1 to 4: stream mode's own options.
static int check_stream_options(Options& opt)
{
    // Only the exact word selects stream mode; a directory of that name can still be given as
    // "./pipe".
    const bool in_pipe = opt.inputpath == L"pipe";
    const bool out_pipe = opt.outputpath == L"pipe";
    if (in_pipe != out_pipe)
        return refuse("-i and -o must both be pipe in stream mode\n");
    if (!in_pipe)
        return 0;

    opt.stream_mode = true;

    // binary before the next checks, so the streams stay binary whatever they say
    set_binary_mode(stdin);
    set_binary_mode(stdout);
    set_binary_mode(stderr);

    // Width and height default to 0, so the range test also catches options that were left out.
    if (opt.width < 1 || opt.height < 1 || opt.width_invalid || opt.height_invalid)
        return refuse("stream mode requires -W width and -H height\n");
    if (opt.control_table_path.empty())
        return refuse("stream mode requires -T control table file\n");
    if (opt.verbose)
        return refuse("-v verbose output is not supported in stream mode\n");
    return 0;
}

// Checks 5 to 8: which paths are given decides the mode.
static int check_mode(Options& opt)
{
    // Stream mode passes here as well, because both of its paths are the non-empty word "pipe".
    const bool two_inputs = !opt.input0path.empty() && !opt.input1path.empty();
    const bool dir_paths = !opt.inputpath.empty() && !opt.outputpath.empty();
    if (!two_inputs && !dir_paths)
    {
        print_usage();
        return -1;
    }
    if (two_inputs && opt.outputpath.empty())
    {
        print_usage();
        return -1;
    }

    // The frame count is tested only when -i is given, since two-image mode makes a single job
    // whatever -n says.
    if (!opt.inputpath.empty() && opt.numframe_invalid)
        return refuse("invalid numframe argument, must fit in 32 bits\n");
    if (!opt.inputpath.empty() && opt.numframe < 0)
        return refuse("invalid numframe argument, must not be negative\n");

    // -i takes precedence: with -0, -1, -i and -o all given, the run is not in two-image mode and
    // the two image paths go unused. When -i is empty, the tests above have already made sure that
    // both images and an output are present.
    opt.two_image_mode = opt.inputpath.empty();

    // a time step that is not a number fails both comparisons; refuse it too
    if (opt.two_image_mode && !(opt.timestep > 0.f && opt.timestep < 1.f))
        return refuse("invalid timestep argument, must be 0~1\n");
    return 0;
}

// Checks 9 and 10.
static int check_thread_counts(const Options& opt)
{
    if (opt.jobs_invalid || opt.jobs_load < 1 || opt.jobs_save < 1)
        return refuse("invalid thread count argument\n");

    // No -g means one entry, chosen later, so the -j processing counts are compared against one
    // entry rather than none.
    const size_t entries = opt.gpuid.empty() ? 1 : opt.gpuid.size();
    if (!proc_thread_counts_fit(opt.jobs_proc, opt.jobs_proc_invalid, entries))
        return refuse("invalid jobs_proc thread count argument\n");
    return 0;
}

// Checks 11 and 12: the output format of the file modes, and -q for WebP.
static int check_output_format(Options& opt)
{
    split_pattern(opt.pattern, opt.stem, opt.format);

    // An output path that is not an existing directory is taken as an image name, and its
    // extension replaces the pattern's: -o out.webp writes WebP even with the default "%08d.png".
    // A directory that does not exist yet takes this branch too.
    if (!directory_exists(opt.outputpath))
    {
        opt.format = output_format_from_extension(get_file_extension(opt.outputpath));
        if (opt.format.empty())
            return refuse("invalid outputpath extension type\n");
    }

    // Still needed for an existing directory, where the format comes straight from the user's
    // pattern.
    if (!is_output_format(opt.format))
        return refuse("invalid format argument\n");

    // the WebP encoder takes 0 to 100; every write would fail on anything
    // below, and on a quality that is not a number
    if (opt.format == L"webp" && !(opt.quality >= 0.f))
        return refuse("invalid quality argument, must be 0 or more\n");
    return 0;
}

// Checks 13 to 15.
static int check_model(Options& opt)
{
    opt.model = choose_model_generation(opt.modeldir);
    if (!opt.model.known)
        return refuse("unknown model dir type\n");

    // Generation 4 has no further limits; everything below concerns generations 1 and 2.
    if (opt.model.generation == 4)
        return 0;
    if (opt.stream_mode)
        return refuse("stream mode requires a lattix-v4 capable model\n");
    // Compares values, not whether the options were given, so an explicit -n 0 or -s 0.5 is
    // accepted with the older generations.
    if (opt.numframe != 0 || opt.timestep != 0.5f)
        return refuse("only lattix-v4 model support custom numframe and timestep\n");
    return 0;
}

int check_options(Options& opt)
{
    if (check_stream_options(opt) != 0)
        return -1;
    if (check_mode(opt) != 0)
        return -1;
    if (check_thread_counts(opt) != 0)
        return -1;
    // Stream mode writes raw frames, so it skips this check and leaves stem and format unset.
    if (!opt.stream_mode && check_output_format(opt) != 0)
        return -1;
    return check_model(opt);
}
