// The orvex command line: every refusal with its exact message and status,
// and the values the parser reads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fixtures.h"
#include "options.h"
#include "paths.h"
#include "run_process.h"
#include "unicode.h"

// A marker recognised by its address, not its text. Table rows must name this array; a literal
// with the same characters would be compared as an ordinary message.
static const char USAGE[] = "<usage>";

struct Refusal
{
    const char* name;
    // Because of the splitting, a row cannot express an empty argument or one that contains a
    // space.
    const char* args; // split at spaces
    const char* message; // USAGE for the notice
    // When set, the message is matched as the end of stderr; otherwise stderr must equal it
    // exactly.
    bool after_gpu_setup; // the library prints its device lines first
};

// Rows with two faults fix the order of the checks: tile size before threads, for example. The
// overflow rows use numbers that would look valid if cut to 32 bits: 4294967298 would become scale
// 2, 4294967328 tile size 32, 4294967297 one thread and 4294967296 GPU 0. The rows that reach GPU
// setup name the nn-x2 model, which the fixture writes. The row with -g 0,1 needs an environment
// that offers fewer than two devices.
static const Refusal refusals[] = {
    {"no_arguments", "", USAGE, false},
    {"help", "-h", USAGE, false},
    {"unknown_letter", "-q", USAGE, false},
    {"lone_dash", "-", USAGE, false},
    {"missing_value", "-i", USAGE, false},
    {"parsing_stops_at_plain_argument", "-i a.png b.png -o c.png", USAGE, false},
    {"empty_output", "-i a.png", USAGE, false},
    {"empty_input", "-o a.png", USAGE, false},
    {"pipe_input_file_output", "-i pipe -o out.png", "-i and -o must both be pipe in stream mode\n", false},
    {"file_input_pipe_output", "-i in.png -o pipe", "-i and -o must both be pipe in stream mode\n", false},
    {"stream_without_size", "-i pipe -o pipe", "stream mode requires -W width and -H height\n", false},
    {"stream_without_height", "-i pipe -o pipe -W 64", "stream mode requires -W width and -H height\n", false},
    {"stream_size_before_rounds", "-i pipe -o pipe -W 0 -H 8 -R 0", "stream mode requires -W width and -H height\n", false},
    {"stream_zero_rounds", "-i pipe -o pipe -W 64 -H 64 -R 0", "stream mode requires -R rounds >= 1\n", false},
    {"stream_verbose", "-i pipe -o pipe -W 64 -H 64 -v", "-v verbose output is not supported in stream mode\n", false},
    {"vx_is_verbose", "-i pipe -o pipe -W 64 -H 64 -vx", "-v verbose output is not supported in stream mode\n", false},
    {"pipe_is_case_sensitive", "-i PIPE -o PIPE", "invalid outputpath extension type\n", false},
    {"tile_below_32", "-i a.png -o b.png -t 16", "invalid tilesize argument\n", false},
    {"tile_negative", "-i a.png -o b.png -t -32", "invalid tilesize argument\n", false},
    {"tile_one_for_two_gpus", "-i a.png -o b.png -g 0,1 -t 200", "invalid tilesize argument\n", false},
    {"tile_before_threads", "-i a.png -o b.png -t 16 -j 0:1:1", "invalid tilesize argument\n", false},
    {"tile_before_model_dir", "-i a.png -o b.png -t 16 -m Models", "invalid tilesize argument\n", false},
    {"load_threads_zero", "-i a.png -o b.png -j 0:2:2", "invalid thread count argument\n", false},
    {"save_threads_zero", "-i a.png -o b.png -j 1:2:0", "invalid thread count argument\n", false},
    {"jobs_without_colon", "-i a.png -o b.png -j 4", "invalid thread count argument\n", false},
    {"proc_threads_zero", "-i a.png -o b.png -j 1:0:1", "invalid jobs_proc thread count argument\n", false},
    {"proc_threads_empty", "-i a.png -o b.png -j 1::3", "invalid jobs_proc thread count argument\n", false},
    {"proc_one_for_two_gpus", "-i a.png -o b.png -g 0,1 -j 1:2:2", "invalid jobs_proc thread count argument\n", false},
    {"threads_before_proc", "-i a.png -o b.png -j 0:0:1", "invalid thread count argument\n", false},
    {"scale_zero", "-i a.png -o b.png -s 0", "invalid scale argument\n", false},
    {"scale_not_a_number", "-i a.png -o b.png -s x", "invalid scale argument\n", false},
    {"scale_overflow", "-i a.png -o b.png -s 4294967298", "invalid scale argument\n", false},
    {"tile_overflow", "-i a.png -o b.png -t 4294967328", "invalid tilesize argument\n", false},
    {"load_threads_overflow", "-i a.png -o b.png -j 4294967297:2:2", "invalid thread count argument\n", false},
    {"save_threads_overflow", "-i a.png -o b.png -j 1:2:4294967297", "invalid thread count argument\n", false},
    {"proc_threads_overflow", "-i a.png -o b.png -j 1:4294967297:2", "invalid jobs_proc thread count argument\n", false},
    {"width_overflow", "-i pipe -o pipe -W 4294967360 -H 64", "stream mode requires -W width and -H height\n", false},
    {"height_overflow", "-i pipe -o pipe -W 64 -H -4294967360", "stream mode requires -W width and -H height\n", false},
    {"rounds_overflow", "-i pipe -o pipe -W 64 -H 64 -R 4294967297", "stream mode requires -R rounds >= 1\n", false},
    {"unknown_extension", "-i a.png -o b.bmp", "invalid outputpath extension type\n", false},
    {"no_extension", "-i a.png -o b", "invalid outputpath extension type\n", false},
    {"output_dir_missing", "-i indir -o newdir", "invalid outputpath extension type\n", false},
    {"format_jpeg_for_dir", "-i indir -o outdir -f jpeg", "invalid format argument\n", false},
    {"format_upper_case_for_dir", "-i indir -o outdir -f PNG", "invalid format argument\n", false},
    {"dir_to_file", "-i indir -o out.png", "inputpath and outputpath must be either file or directory at the same time\n", false},
    {"file_to_dir", "-i a.png -o outdir", "inputpath and outputpath must be either file or directory at the same time\n", false},
    {"model_dir_case", "-i a.png -o b.png -m Models", "unknown model dir type\n", false},
    {"stream_model_missing", "-i pipe -o pipe -W 8 -H 8 -m emptymodels", "model files not found in model dir\n", false},
    {"stream_bin_missing", "-i pipe -o pipe -W 8 -H 8 -m models -n paramonly", "model files not found in model dir\n", false},
    {"gpu_index_beyond_count", "-i a.png -o b.png -m models -n nn-x2 -s 2 -g 5", "invalid gpu device\n", true},
    {"gpu_index_negative", "-i pipe -o pipe -W 8 -H 8 -m models -n nn-x2 -s 2 -g -1", "invalid gpu device\n", true},
    {"stream_pool_too_large", "-i pipe -o pipe -W 40000 -H 40000 -m models -n nn-x2 -s 2", "allocate stream frame pool failed\n", true},
    {"gpu_index_overflow", "-i a.png -o b.png -m models -n nn-x2 -s 2 -g 4294967296", "invalid gpu device\n", true},
    {"gpu_second_entry_bad", "-i a.png -o b.png -m models -n nn-x2 -s 2 -g 0,1", "invalid gpu device\n", true},
};

// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Refusal. A failing case then prints its command line instead of the bytes of the struct.
static void PrintTo(const Refusal& c, std::ostream* os)
{
    *os << "orvex " << c.args;
}

// The cases of a suite share one directory tree, and their relative paths resolve inside it. A run
// that left a file or directory behind could change how a later case is judged.
class OrvexCommandLine : public testing::TestWithParam<Refusal>
{
public:
    static void SetUpTestSuite()
    {
        dir = make_temp_dir("cli");
        // Existing directories make these two names count as directories. The name newdir is left
        // uncreated, which the output_dir_missing row depends on.
        mkdir((dir + "/indir").c_str(), 0755);
        mkdir((dir + "/outdir").c_str(), 0755);
        mkdir((dir + "/models").c_str(), 0755);
        mkdir((dir + "/emptymodels").c_str(), 0755);
        // This a.png lives inside indir alone. The rows that pass -i a.png name a file that does
        // not exist in the working directory, so their refusals must come before any attempt to
        // read it.
        write_file(dir + "/indir/a.png", "not an image");
        // A complete model, so that rows about GPUs and the frame pool get past the check for
        // model files.
        write_nearest_model(dir + "/models", "nn-x2", 2);
        // The .param has no .bin beside it, which is the state the stream_bin_missing row needs.
        write_file(dir + "/models/paramonly.param", "7767517\n");
    }

    static void TearDownTestSuite()
    {
        remove_tree(dir);
    }

    static std::string dir;
};

std::string OrvexCommandLine::dir;

static std::vector<std::string> split_args(const char* args)
{
    std::vector<std::string> out;
    std::string a;
    // The loop has no end condition because the terminating zero is also a separator: it must
    // first flush the last word, and the break follows.
    for (const char* p = args;; p++)
    {
        if (*p == ' ' || *p == 0)
        {
            // Runs of spaces yield no empty words, and an empty string gives an empty list. "-W
            // 12px" becomes two words.
            if (!a.empty())
                out.push_back(a);
            a.clear();
            if (!*p)
                break;
        }
        else
        {
            a += *p;
        }
    }
    return out;
}

static void expect_refused(const RunResult& r, const char* message, bool after_gpu_setup)
{
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    // An exit status keeps eight bits, so -1 returned from main is seen as 255.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    if (message == USAGE)
    {
        // Compares just the first 13 characters, the length of the expected prefix, so the rest of
        // the notice may change freely. A shorter stderr compares unequal rather than throwing.
        EXPECT_EQ(r.err.compare(0, 13, "Usage: orvex "), 0) << r.err;
    }
    else if (after_gpu_setup)
    {
        const std::string m = message;
        // Must be an ASSERT: with a shorter stderr the subtraction below would wrap around and
        // substr would throw.
        ASSERT_GE(r.err.size(), m.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - m.size()), m) << r.err;
    }
    else
    {
        EXPECT_EQ(r.err, message);
    }
}

TEST_P(OrvexCommandLine, Refused)
{
    const Refusal& c = GetParam();
    std::vector<std::string> argv = split_args(c.args);
    // split_args returns the arguments alone, so the program path goes in front as argv[0].
    argv.insert(argv.begin(), ORVEX_PATH);

    RunOptions options;
    options.cwd = dir;
    options.env.push_back(LAVAPIPE_ENV);
    expect_refused(run_process(argv, options), c.message, c.after_gpu_setup);
}

INSTANTIATE_TEST_SUITE_P(Table, OrvexCommandLine, testing::ValuesIn(refusals),
                         [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// TEST_F and TEST_P on this class form two separate gtest suites, so the directory is built and
// removed once for each of them. GetParam must not be called here, as there is no parameter.
TEST_F(OrvexCommandLine, NoGpuRefusesEveryIndex)
{
    // One run leaves the index to its default and the other names 0, the lowest index, so both
    // ways of choosing a device are refused when none exists.
    for (const char* args : {"-i a.png -o b.png -m models -n nn-x2 -s 2", "-i a.png -o b.png -m models -n nn-x2 -s 2 -g 0"})
    {
        std::vector<std::string> argv = split_args(args);
        argv.insert(argv.begin(), ORVEX_PATH);
        RunOptions options;
        options.cwd = dir;
        // Points the Vulkan loader at a driver manifest that does not exist, so it finds no
        // device.
        options.env.push_back("VK_ICD_FILENAMES=/nonexistent.json");
        SCOPED_TRACE(args);
        expect_refused(run_process(argv, options), "invalid gpu device\n", true);
    }
}

// The values the parser reads, without running anything.
static Options parsed(const char* args)
{
    // The first entry stands for the program name, which the parser has to skip.
    std::vector<std::wstring> wargs(1, L"orvex");
    for (const std::string& a : split_args(args))
        wargs.push_back(wide_from_bytes(a));
    Options opt;
    // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a function that
    // returns a value. The caller gets opt even after a failure.
    EXPECT_EQ(parse_options(wargs, opt), 0) << args;
    return opt;
}

struct JobsCase
{
    const char* args;
    int load;
    std::vector<int> proc;
    int save;
};

TEST(OrvexParseOptions, JobsForms)
{
    // The load and save counts are scanned separately from the list between the colons: "x:2:3"
    // scans no load count, yet its proc list is still read as 2. An empty middle yields a 0 here,
    // which the parser accepts and which the proc_threads_empty row sees refused later.
    const JobsCase cases[] = {
        {"-j 2:2,2:3", 2, {2, 2}, 3},
        {"-j 1:2", 1, {2}, 2},          // save keeps its default
        {"-j 3:1:5 -j 1:2", 1, {2}, 5}, // and an earlier value
        {"-j 1::3", 1, {0}, 2},         // the scan stops at the empty middle
        {"-j 4:2:3:9", 4, {2}, 3},
        {"-j x:2:3", 1, {2}, 2},        // nothing scanned, both keep defaults
        {"-j 7:1,1:2", 7, {1, 1}, 2},
    };
    for (const JobsCase& c : cases)
    {
        Options opt = parsed(c.args);
        EXPECT_EQ(opt.jobs_load, c.load) << c.args;
        EXPECT_EQ(opt.jobs_proc, c.proc) << c.args;
        EXPECT_EQ(opt.jobs_save, c.save) << c.args;
        EXPECT_FALSE(opt.jobs_invalid) << c.args;
    }
}

TEST(OrvexParseOptions, LettersAndValues)
{
    // The letters of one argument are not combined, so the x is ignored and TTA stays off.
    Options vx = parsed("-vx");
    EXPECT_EQ(vx.verbose, 1);
    EXPECT_EQ(vx.tta, 0);

    Options v_x = parsed("-v -x");
    EXPECT_EQ(v_x.verbose, 1);
    EXPECT_EQ(v_x.tta, 1);

    // only the second character counts, and a value is the whole next argument
    Options eq = parsed("-i=x a.png -o -x");
    EXPECT_EQ(eq.inputpath, L"a.png");
    EXPECT_EQ(eq.outputpath, L"-x");

    // later occurrences replace earlier ones; conversions stop at the first non-digit
    Options later = parsed("-s 2 -s 3x -W  12px -H -5 -g 1,2 -g 0 -t 64,0");
    EXPECT_EQ(later.scale, 3);
    EXPECT_EQ(later.width, 12);
    EXPECT_EQ(later.height, -5);
    EXPECT_EQ(later.gpuid, std::vector<int>({0}));
    EXPECT_EQ(later.tilesize, std::vector<int>({64, 0}));
}

struct ModelPathCase
{
    const char* args;
    std::wstring param;
    std::wstring bin;
};

TEST(OrvexCheckOptions, ModelFileNames)
{
    const std::wstring longdir = L"models/" + std::wstring(300, L'd');
    // The scale suffix belongs to the default model name, -x4 without -s and -x2 with -s 2. A name
    // given with -n is used as it stands, whatever the scale.
    const ModelPathCase cases[] = {
        {"-i a.png -o b.png", L"models/orvex-toonclip3-x4.param", L"models/orvex-toonclip3-x4.bin"},
        {"-i a.png -o b.png -s 2", L"models/orvex-toonclip3-x2.param", L"models/orvex-toonclip3-x2.bin"},
        {"-i a.png -o b.png -n custom -s 2", L"models/custom.param", L"models/custom.bin"},
        {"-i a.png -o b.png -m ./my-models -n x", L"./my-models/x.param", L"./my-models/x.bin"},
    };
    for (const ModelPathCase& c : cases)
    {
        Options opt = parsed(c.args);
        ASSERT_EQ(check_options(opt), 0) << c.args;
        // The expected path goes through the same function as the real one, so the comparison does
        // not depend on how that function resolves a path.
        EXPECT_EQ(opt.parampath, sanitize_filepath(c.param)) << c.args;
        EXPECT_EQ(opt.modelpath, sanitize_filepath(c.bin)) << c.args;
        EXPECT_EQ(opt.inpaths, std::vector<std::wstring>({L"a.png"}));
        EXPECT_EQ(opt.outpaths, std::vector<std::wstring>({L"b.png"}));
    }

    // formatted paths are cut to 255 characters before they are resolved
    Options opt = parsed("-i a.png -o b.png");
    opt.modeldir = longdir;
    ASSERT_EQ(check_options(opt), 0);
    // The directory has 307 characters, so the cut falls inside it: "models/" and 248 letters d
    // remain, and the file name and its extension are lost.
    const std::wstring cut = (longdir + L"/orvex-toonclip3-x4.param").substr(0, 255);
    EXPECT_EQ(opt.parampath, sanitize_filepath(cut));
}

TEST(OrvexCheckOptions, FormatFromExtension)
{
    // For a single output file the extension decides, whatever its case, and overrides -f. Both
    // JPEG spellings end up as jpg.
    const std::pair<const char*, const wchar_t*> cases[] = {
        {"-i a.png -o b.JPEG -f webp", L"jpg"},
        {"-i a.png -o b.jpeg", L"jpg"},
        {"-i a.png -o b.PNG -f jpg", L"png"},
        {"-i a.png -o b.WEBP", L"webp"},
    };
    for (const auto& c : cases)
    {
        Options opt = parsed(c.first);
        ASSERT_EQ(check_options(opt), 0) << c.first;
        EXPECT_EQ(opt.format, c.second) << c.first;
        EXPECT_FALSE(opt.stream_mode);
    }
}
