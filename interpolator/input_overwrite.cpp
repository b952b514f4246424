#include "input_overwrite.h"

#include <stdio.h>
#include <wchar.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "console.h"
#include "files.h"

// Which files the jobs read. Output i reads files k and k + 1 of its sample,
// and k never decreases as i grows, so each stretch of outputs on one pair is
// passed over with a binary search: the cost follows the files, not the
// frame count.
static std::vector<bool> files_read(int n, int file_count)
{
    std::vector<bool> read(file_count, false);
    int i = 0;
    while (i < n)
    {
        int k;
        float t;
        sample_pair(i, n, file_count, &k, &t);
        read[k] = true;
        read[k + 1] = true;

        int lo = i + 1, hi = n;
        while (lo < hi)
        {
            const int mid = lo + (hi - lo) / 2;
            int k_mid;
            sample_pair(mid, n, file_count, &k_mid, &t);
            if (k_mid > k)
                hi = mid;
            else
                lo = mid + 1;
        }
        i = lo;
    }
    return read;
}

// The output number 1..n that conversion writes as exactly text, or 0.
static int output_number(const std::wstring& text, const std::wstring& conversion, int n)
{
    const wchar_t kind = conversion.back();
    const int base = kind == L'o' ? 8 : kind == L'x' || kind == L'X' ? 16 : 10;
    const unsigned long long number = wcstoull(text.c_str(), NULL, base);
    if (number < 1 || number > (unsigned long long)n)
        return 0;

    wchar_t buf[257];
    const int length = swprintf(buf, sizeof(buf) / sizeof(buf[0]), conversion.c_str(), (int)number);
    if (length < 0 || text != std::wstring(buf, length))
        return 0;
    return (int)number;
}

int refuse_overwriting_inputs(const FileJobs& jobs)
{
    const int file_count = (int)jobs.files.size();
    const std::vector<bool> read = files_read(jobs.count, file_count);

    std::vector<std::pair<FileIdentity, int> > inputs;
    for (int k = 0; k < file_count; k++)
    {
        FileIdentity identity;
        if (read[k] && get_file_identity(jobs.inputdir + L"/" + jobs.files[k], &identity))
            inputs.push_back(std::make_pair(identity, k));
    }
    std::sort(inputs.begin(), inputs.end());

    // Output i is outputdir/<before><number><after>.<format>. The text
    // before the number may name subdirectories: the entries that can be
    // outputs lie in the directory where it ends, and their names run up to
    // the next '/' after the number; what follows that is a path below them.
    // Listing that one directory finds every output that exists, whatever
    // the frame count.
    std::wstring before, conversion, after;
    if (!split_stem(jobs.stem, before, conversion, after))
        return 0;
    after += L"." + jobs.format;

    const size_t last_slash = before.rfind(L'/');
    const std::wstring dir = jobs.outputdir + L"/" + (last_slash == std::wstring::npos ? L"" : before.substr(0, last_slash + 1));
    const std::wstring head = last_slash == std::wstring::npos ? before : before.substr(last_slash + 1);
    const size_t next_slash = after.find(L'/');
    const std::wstring tail = after.substr(0, next_slash);
    const std::wstring below = next_slash == std::wstring::npos ? L"" : after.substr(next_slash);

    // where outputs cannot be listed, none exists to overwrite anything
    std::vector<std::wstring> entries;
    if (!enumerate_directory_entries(dir, entries))
        return 0;

    int first = 0; // the lowest output number that is an input
    int first_input = 0;
    for (const std::wstring& entry : entries)
    {
        if (entry.size() < head.size() + tail.size() || entry.compare(0, head.size(), head) != 0
            || entry.compare(entry.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        const int number = output_number(entry.substr(head.size(), entry.size() - head.size() - tail.size()), conversion,
                                         jobs.count);
        if (number == 0 || (first != 0 && number > first))
            continue;

        FileIdentity identity;
        if (!get_file_identity(dir + entry + below, &identity))
            continue;
        auto it = std::lower_bound(inputs.begin(), inputs.end(), std::make_pair(identity, 0));
        if (it != inputs.end() && it->first == identity)
        {
            first = number;
            first_input = it->second;
        }
    }
    if (first == 0)
        return 0;

    Job job;
    make_job(jobs, first - 1, job);
    fwprintf_utf8(stderr, L"output %ls would overwrite input %ls\n", job.outpath.c_str(),
                  (jobs.inputdir + L"/" + jobs.files[first_input]).c_str());
    return -1;
}
