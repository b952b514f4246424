// The jobs of the two file modes: one per output frame, each a first input,
// a second input, an output and a time step.
//
// Two-image mode holds its one job. Directory mode holds only the sorted
// file list and the naming rule and makes job i from i when the loader needs
// it, so that a run's memory does not grow with the frame count.
#pragma once

#include <string>
#include <vector>

struct Job
{
    std::wstring in0path;
    std::wstring in1path;
    std::wstring outpath;
    float timestep;
};

struct FileJobs
{
    int count = 0;

    // two-image mode
    Job single;

    // directory mode
    bool directory = false;
    std::wstring inputdir;
    std::wstring outputdir;
    std::wstring stem;   // output names: stem formatted with the 1-based number,
    std::wstring format; // then "." and the format
    std::vector<std::wstring> files; // sorted, at least two
};

// Two-image mode: one job. Returns 0, or -1 after the message when a path
// names an existing directory.
int build_two_image_jobs(const std::wstring& input0path, const std::wstring& input1path,
                         const std::wstring& outputpath, float timestep, FileJobs& jobs);

// Directory mode: numframe outputs (twice the file count when 0) sampled
// evenly over the sorted files of inputdir, named outputdir + "/" + stem
// formatted with the 1-based output number + "." + format. Returns 0, or -1
// after the message: a path that is not a directory, a directory that cannot
// be listed, a stem that does not take exactly one integer, fewer than two
// files to interpolate between, a name longer than 255 characters, an output
// that would replace an input the run reads or outputs that cannot be checked
// (see input_overwrite.h).
int build_directory_jobs(const std::wstring& inputdir, const std::wstring& outputdir, int numframe,
                         const std::wstring& stem, const std::wstring& format, FileJobs& jobs);

// Job i (0 <= i < jobs.count).
void make_job(const FileJobs& jobs, int i, Job& job);

// The sampling of directory mode: output i of n over file_count files takes
// files k and k + 1 at time step t. file_count must be 2 or more. k never
// decreases as i grows.
void sample_pair(int i, int n, int file_count, int* k, float* t);

// True when stem holds exactly one integer conversion (d, i, u, o, x or X
// with flags, width and precision, no '*' and no length modifier) among
// literal text and "%%".
bool stem_takes_one_integer(const std::wstring& stem);

// The parts of such a stem: the literal text before the conversion and
// after it ("%%" made '%'), and the conversion itself, such as "%08d".
// Returns false when the stem does not take exactly one integer.
bool split_stem(const std::wstring& stem, std::wstring& before, std::wstring& conversion, std::wstring& after);

// stem formatted with number, then "." and format. Returns false when the
// name would be longer than 255 characters.
bool format_output_name(const std::wstring& stem, int number, const std::wstring& format, std::wstring& name);
