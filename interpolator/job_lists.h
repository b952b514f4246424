// The job lists of the two file modes: one entry per output frame in each of
// the four lists (first input, second input, output, time step).
#pragma once

#include <string>
#include <vector>

struct JobLists
{
    std::vector<std::wstring> in0paths;
    std::vector<std::wstring> in1paths;
    std::vector<std::wstring> outpaths;
    std::vector<float> timesteps;
};

// Two-image mode: one job. Returns 0, or -1 after the message when a path
// names an existing directory.
int build_two_image_jobs(const std::wstring& input0path, const std::wstring& input1path,
                         const std::wstring& outputpath, float timestep, JobLists& jobs);

// Directory mode: numframe outputs (twice the file count when 0) sampled
// evenly over the sorted files of inputdir, named outputdir + "/" + stem
// formatted with the 1-based output number + "." + format. Returns 0, or -1
// after the message: a path that is not a directory, a directory that cannot
// be listed, a stem that does not take exactly one integer, a name longer
// than 255 characters, fewer than two files to interpolate between.
int build_directory_jobs(const std::wstring& inputdir, const std::wstring& outputdir, int numframe,
                         const std::wstring& stem, const std::wstring& format, JobLists& jobs);

// The sampling of directory mode: output i of n over file_count files takes
// files k and k + 1 at time step t. file_count must be 2 or more.
void sample_pair(int i, int n, int file_count, int* k, float* t);

// True when stem holds exactly one integer conversion (d, i, u, o, x or X
// with flags, width and precision, no '*' and no length modifier) among
// literal text and "%%".
bool stem_takes_one_integer(const std::wstring& stem);

// stem formatted with number, then "." and format. Returns false when the
// name would be longer than 255 characters.
bool format_output_name(const std::wstring& stem, int number, const std::wstring& format, std::wstring& name);
