#include "job_lists.h"

#include <math.h>
#include <stdio.h>
#include <wchar.h>
#include <wctype.h>

#include <utility>

#include "console.h"
#include "input_overwrite.h"
#include "paths.h"

static void print_path_kind_messages()
{
    fprintf(stderr, "input0path, input1path and outputpath must be file at the same time\n");
    fprintf(stderr, "inputpath and outputpath must be directory at the same time\n");
}

int build_two_image_jobs(const std::wstring& input0path, const std::wstring& input1path,
                         const std::wstring& outputpath, float timestep, FileJobs& jobs)
{
    if (directory_exists(input0path) || directory_exists(input1path) || directory_exists(outputpath))
    {
        print_path_kind_messages();
        return -1;
    }

    jobs.directory = false;
    jobs.single.in0path = input0path;
    jobs.single.in1path = input1path;
    jobs.single.outpath = outputpath;
    jobs.single.timestep = timestep;
    jobs.count = 1;
    return 0;
}

void sample_pair(int i, int n, int file_count, int* k, float* t)
{
    const double step = (double)file_count / n;
    const float fx = (float)(i * step);
    *k = (int)floorf(fx);
    *t = fx - *k;
    if (*k >= file_count - 1)
    {
        // on or after the last file: the last pair at its end
        *k = file_count - 2;
        *t = 1.f;
    }
}

bool split_stem(const std::wstring& stem, std::wstring& before, std::wstring& conversion, std::wstring& after)
{
    before.clear();
    conversion.clear();
    after.clear();
    int conversions = 0;
    for (size_t i = 0; i < stem.size(); i++)
    {
        std::wstring& literal = conversions == 0 ? before : after;
        if (stem[i] != L'%')
        {
            literal += stem[i];
            continue;
        }
        const size_t start = i++;
        if (i < stem.size() && stem[i] == L'%')
        {
            literal += L'%';
            continue;
        }

        while (i < stem.size() && wcschr(L"-+ #0", stem[i]) && stem[i])
            i++;
        while (i < stem.size() && iswdigit(stem[i]))
            i++;
        if (i < stem.size() && stem[i] == L'.')
        {
            i++;
            while (i < stem.size() && iswdigit(stem[i]))
                i++;
        }
        if (i >= stem.size() || !wcschr(L"diuoxX", stem[i]) || !stem[i])
            return false;
        conversion = stem.substr(start, i + 1 - start);
        conversions++;
    }
    return conversions == 1;
}

bool stem_takes_one_integer(const std::wstring& stem)
{
    std::wstring before, conversion, after;
    return split_stem(stem, before, conversion, after);
}

bool format_output_name(const std::wstring& stem, int number, const std::wstring& format, std::wstring& name)
{
    // one more than the longest name, so that a longer one shows as a failure
    wchar_t buf[257];
    const int n = swprintf(buf, sizeof(buf) / sizeof(buf[0]), stem.c_str(), number);
    if (n < 0)
        return false;
    name = std::wstring(buf, n) + L"." + format;
    return name.size() <= 255;
}

// The first output number in 1..n whose name is too long, or 0 when every
// name fits. A name never gets shorter as the number grows (more digits, the
// same literal text), so the last name tells whether any is too long, and a
// binary search finds the first.
static int first_overlong_name(const std::wstring& stem, const std::wstring& format, int n)
{
    std::wstring name;
    if (n < 1 || format_output_name(stem, n, format, name))
        return 0;
    int lo = 1, hi = n;
    while (lo < hi)
    {
        const int mid = lo + (hi - lo) / 2;
        if (format_output_name(stem, mid, format, name))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

int build_directory_jobs(const std::wstring& inputdir, const std::wstring& outputdir, int numframe,
                         const std::wstring& stem, const std::wstring& format, FileJobs& jobs)
{
    if (!directory_exists(inputdir) || !directory_exists(outputdir))
    {
        print_path_kind_messages();
        return -1;
    }

    if (!stem_takes_one_integer(stem))
    {
        fwprintf_utf8(stderr, L"invalid output name pattern %ls, it must hold one integer conversion such as %%08d\n",
                      stem.c_str());
        return -1;
    }

    std::vector<std::wstring> files;
    if (list_directory(inputdir, files) != 0)
        return -1;

    const int file_count = (int)files.size();
    if (file_count < 2)
    {
        // there is no pair to sample: every name formed would lie outside the list
        fwprintf_utf8(stderr, L"input directory %ls holds %d file(s), at least two are needed\n", inputdir.c_str(),
                      file_count);
        return -1;
    }

    // twice the files fits: a directory does not list a billion files
    const int n = numframe == 0 ? 2 * file_count : numframe;
    const int overlong = first_overlong_name(stem, format, n);
    if (overlong)
    {
        fwprintf_utf8(stderr, L"output name for frame %d is longer than 255 characters\n", overlong);
        return -1;
    }

    FileJobs made;
    made.directory = true;
    made.inputdir = inputdir;
    made.outputdir = outputdir;
    made.stem = stem;
    made.format = format;
    made.files.swap(files);
    made.count = n;

    if (refuse_overwriting_inputs(made) != 0)
        return -1;

    jobs = std::move(made);
    return 0;
}

void make_job(const FileJobs& jobs, int i, Job& job)
{
    if (!jobs.directory)
    {
        job = jobs.single;
        return;
    }

    int k;
    sample_pair(i, jobs.count, (int)jobs.files.size(), &k, &job.timestep);

    // every name was checked to fit when the jobs were built
    std::wstring name;
    format_output_name(jobs.stem, i + 1, jobs.format, name);

    job.in0path = jobs.inputdir + L"/" + jobs.files[k];
    job.in1path = jobs.inputdir + L"/" + jobs.files[k + 1];
    job.outpath = jobs.outputdir + L"/" + name;
}
