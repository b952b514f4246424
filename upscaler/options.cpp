/*
 * Turns the command line into a filled Options in two steps that must run in order. parse_options
 * only stores what was typed, setting a flag for a value that could not be read. check_options
 * then judges the stored values together, stops at the first one it refuses, and derives the mode,
 * job lists and model paths that main works from. The defaults come from the constructor, so an
 * option left out is checked like one that was given.
 */
#include "options.h"

#include <stdio.h>

#include "console.h"
#include "int_parse.h"
#include "job_lists.h"
#include "option_reader.h"
#include "paths.h"

// Also the name model_file_path compares with, to decide whether the scale becomes part of the
// file name.
static const wchar_t DEFAULT_MODEL_NAME[] = L"orvex-toonclip3";

// The lists stay empty, which means "not given": main fills them per GPU entry later. Width and
// height start at 0, which the stream mode check refuses, so both must be typed there.
Options::Options()
    : scale(4), modeldir(L"models"), modelname(DEFAULT_MODEL_NAME), jobs_load(1), jobs_save(2), format(L"png"),
      verbose(0), tta(0), width(0), height(0), rounds(1), scale_invalid(false), tilesize_invalid(false),
      jobs_invalid(false), jobs_proc_invalid(false), width_invalid(false), height_invalid(false),
      rounds_invalid(false), stream_mode(false)
{
}

// Written to stderr because stdout carries the frames in stream mode. The defaults named in the
// text are copies of the constructor's values and must be changed with them.
void print_usage()
{
    fprintf(stderr, "Usage: orvex -i infile -o outfile [options]...\n");
    fprintf(stderr, "       orvex -i pipe -o pipe -W width -H height [options]...\n\n");
    fprintf(stderr, "  -i input-path    input image path (jpg/png/webp/...) or directory, or pipe\n");
    fprintf(stderr, "  -o output-path   output image path (jpg/png/webp) or directory, or pipe\n");
    fprintf(stderr, "  -s scale         upscale ratio of one pass (default=4)\n");
    fprintf(stderr, "  -t tile-size     tile size (>=32/0=auto, default=0) can be 0,0,0 for multi-gpu\n");
    fprintf(stderr, "  -m model-path    folder path to the model files (default=models)\n");
    fprintf(stderr, "  -n model-name    model file name without extension (default=orvex-toonclip3)\n");
    fprintf(stderr, "  -g gpu-id        gpu device to use (default=auto) can be 0,1,2 for multi-gpu\n");
    fprintf(stderr, "  -j load:proc:save  thread count for load/proc/save (default=1:2:2) can be 1:2,2,2:2 for multi-gpu\n");
    fprintf(stderr, "  -f format        output image format (jpg/png/webp, default=png)\n");
    fprintf(stderr, "  -v               verbose output\n");
    fprintf(stderr, "  -x               enable tta mode\n");
    fprintf(stderr, "  -W width -H height  frame size of stream mode (raw bgr24 frames)\n");
    fprintf(stderr, "  -R rounds        passes per frame in stream mode (default=1)\n");
}

// -j load:proc:save (toolkit/int_parse.h)
static void read_jobs(const wchar_t* text, Options& opt)
{
    read_thread_counts(text, &opt.jobs_load, &opt.jobs_proc, &opt.jobs_save, &opt.jobs_invalid, &opt.jobs_proc_invalid);
}

int parse_options(const std::vector<std::wstring>& args, Options& opt)
{
    // A colon after a letter means that it takes a value; v, x and h stand alone and their cases
    // leave optarg unread.
    static const wchar_t optstring[] = L"i:o:s:t:m:n:g:j:f:vxhW:H:R:";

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
            return -1;
        }

        switch (letter)
        {
        case L'i':
            opt.inputpath = optarg;
            break;
        case L'o':
            opt.outputpath = optarg;
            break;
        case L's':
            // A bad number does not end the parsing. Its flag waits for check_options, so a later
            // -h still prints the notice.
            read_int_option(optarg, &opt.scale, &opt.scale_invalid);
            break;
        case L't':
            // List and flag are both overwritten, so the last of several -t options counts.
            opt.tilesize = parse_optarg_int_array(optarg);
            opt.tilesize_invalid = int_list_overflows(optarg);
            break;
        case L'm':
            opt.modeldir = optarg;
            break;
        case L'n':
            opt.modelname = optarg;
            break;
        case L'g':
            // an index beyond 32 bits is clamped, and the GPU check refuses it
            opt.gpuid = parse_optarg_int_array(optarg);
            break;
        case L'j':
            read_jobs(optarg, opt);
            break;
        case L'f':
            opt.format = optarg;
            break;
        case L'v':
            opt.verbose = 1;
            break;
        case L'x':
            opt.tta = 1;
            break;
        case L'W':
            read_int_option(optarg, &opt.width, &opt.width_invalid);
            break;
        case L'H':
            read_int_option(optarg, &opt.height, &opt.height_invalid);
            break;
        case L'R':
            read_int_option(optarg, &opt.rounds, &opt.rounds_invalid);
            break;
        default: // -h
            print_usage();
            return -1;
        }
    }

    return 0;
}

// Returns -1 so that a check can print its message and fail in one statement.
static int refuse(const char* message)
{
    fprintf(stderr, "%s", message);
    return -1;
}

// "%ls/%ls-x%d.param" for the default model, "%ls/%ls.param" for others,
// cut to 255 characters, then found next to the executable if need be.
static std::wstring model_file_path(const Options& opt, const wchar_t* suffix)
{
    std::wstring path = opt.modeldir + L"/" + opt.modelname;
    // Compares the text, so typing the default name with -n gives the same path as leaving it out.
    // At scale 4 the default is models/orvex-toonclip3-x4.param, while -n foo gives
    // models/foo.param at any scale.
    if (opt.modelname == DEFAULT_MODEL_NAME)
        path += L"-x" + std::to_wstring(opt.scale);
    path += suffix;
    if (path.size() > 255)
        path.resize(255);
    return sanitize_filepath(path);
}

int check_options(Options& opt)
{
    // stream mode
    if (opt.inputpath == L"pipe")
    {
        if (opt.outputpath != L"pipe")
            return refuse("-i and -o must both be pipe in stream mode\n");

        // binary before the next checks, so the streams stay binary whatever they say
        set_binary_mode(stdin);
        // Where streams have a text mode, newline translation would add bytes to raw frames and
        // shift all pixels after them.
        set_binary_mode(stdout);
        set_binary_mode(stderr);

        if (opt.width < 1 || opt.height < 1 || opt.width_invalid || opt.height_invalid)
            return refuse("stream mode requires -W width and -H height\n");
        if (opt.rounds < 1 || opt.rounds_invalid)
            return refuse("stream mode requires -R rounds >= 1\n");

        opt.stream_mode = true;
        if (opt.verbose)
            return refuse("-v verbose output is not supported in stream mode\n");
    }
    else if (opt.outputpath == L"pipe")
    {
        return refuse("-i and -o must both be pipe in stream mode\n");
    }

    // Neither path has a default, so an empty one means its option was missing.
    if (opt.inputpath.empty() || opt.outputpath.empty())
    {
        print_usage();
        return -1;
    }

    // per GPU entry lists
    {
        // Without -g the run counts as one entry. With -g 0,1 a tile list needs two values: -t
        // 200,100 passes, -t 200 is refused. A 0 passes because main replaces it with a size
        // chosen from the GPU's memory budget.
        const size_t entries = opt.gpuid.empty() ? 1 : opt.gpuid.size();

        bool tiles_ok = !opt.tilesize_invalid && (opt.tilesize.empty() || opt.tilesize.size() == entries);
        for (int t : opt.tilesize)
            tiles_ok = tiles_ok && (t == 0 || t >= 32);
        if (!tiles_ok)
            return refuse("invalid tilesize argument\n");

        if (opt.jobs_invalid || opt.jobs_load < 1 || opt.jobs_save < 1)
            return refuse("invalid thread count argument\n");

        if (!proc_thread_counts_fit(opt.jobs_proc, opt.jobs_proc_invalid, entries))
            return refuse("invalid jobs_proc thread count argument\n");
    }

    // every size derives from the scale, so a scale that cannot be one is refused
    if (opt.scale_invalid || opt.scale < 1)
        return refuse("invalid scale argument\n");

    // file mode: output format and job lists
    if (!opt.stream_mode)
    {
        // An existing output directory keeps the -f format. Otherwise the extension of the output
        // path replaces it, so -o out.jpg -f png writes a jpg.
        if (!directory_exists(opt.outputpath))
        {
            opt.format = output_format_from_extension(get_file_extension(opt.outputpath));
            if (opt.format.empty())
                return refuse("invalid outputpath extension type\n");
        }

        if (!is_output_format(opt.format))
            return refuse("invalid format argument\n");

        // Needs the final format, since output names in a directory are built from it. The message
        // is already printed on failure, so refuse is not used.
        if (build_job_lists(opt.inputpath, opt.outputpath, opt.format, opt.inpaths, opt.outpaths) != 0)
            return -1;
    }

    // model files
    if (opt.modeldir.find(L"models") == std::wstring::npos)
        return refuse("unknown model dir type\n");

    // Built after the scale check because the scale can be part of the name.
    opt.parampath = model_file_path(opt, L".param");
    opt.modelpath = model_file_path(opt, L".bin");

    // In file mode, model files that do not load end the run later, in create_engines.
    if (opt.stream_mode && (!file_opens(opt.parampath) || !file_opens(opt.modelpath)))
        return refuse("model files not found in model dir\n");

    return 0;
}
