#include "job_lists.h"

#include <math.h>
#include <stdio.h>
#include <wchar.h>
#include <wctype.h>

#include "console.h"
#include "paths.h"

static void print_path_kind_messages()
{
    fprintf(stderr, "input0path, input1path and outputpath must be file at the same time\n");
    fprintf(stderr, "inputpath and outputpath must be directory at the same time\n");
}

int build_two_image_jobs(const std::wstring& input0path, const std::wstring& input1path,
                         const std::wstring& outputpath, float timestep, JobLists& jobs)
{
    if (directory_exists(input0path) || directory_exists(input1path) || directory_exists(outputpath))
    {
        print_path_kind_messages();
        return -1;
    }

    jobs.in0paths.push_back(input0path);
    jobs.in1paths.push_back(input1path);
    jobs.outpaths.push_back(outputpath);
    jobs.timesteps.push_back(timestep);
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

bool stem_takes_one_integer(const std::wstring& stem)
{
    int conversions = 0;
    for (size_t i = 0; i < stem.size(); i++)
    {
        if (stem[i] != L'%')
            continue;
        i++;
        if (i < stem.size() && stem[i] == L'%')
            continue;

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
        conversions++;
    }
    return conversions == 1;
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

int build_directory_jobs(const std::wstring& inputdir, const std::wstring& outputdir, int numframe,
                         const std::wstring& stem, const std::wstring& format, JobLists& jobs)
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
    const int n = numframe == 0 ? 2 * file_count : numframe;
    if (n > 0 && file_count < 2)
    {
        // there is no pair to sample: every name formed would lie outside the list
        fwprintf_utf8(stderr, L"input directory %ls holds %d file(s), at least two are needed\n", inputdir.c_str(),
                      file_count);
        return -1;
    }

    for (int i = 0; i < n; i++)
    {
        int k;
        float t;
        sample_pair(i, n, file_count, &k, &t);

        std::wstring name;
        if (!format_output_name(stem, i + 1, format, name))
        {
            fwprintf_utf8(stderr, L"output name for frame %d is longer than 255 characters\n", i + 1);
            return -1;
        }

        jobs.in0paths.push_back(inputdir + L"/" + files[k]);
        jobs.in1paths.push_back(inputdir + L"/" + files[k + 1]);
        jobs.outpaths.push_back(outputdir + L"/" + name);
        jobs.timesteps.push_back(t);
    }
    return 0;
}
