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

// The output names split around the number: output i is
// dir/<head><number><tail><below>, where head and tail hold no '/' and below
// is empty or a '/' and the path under the numbered component.
struct OutputNames
{
    std::wstring dir;
    std::wstring head;
    std::wstring conversion;
    std::wstring tail;
    std::wstring below;
};

static bool split_output_names(const FileJobs& jobs, OutputNames& names)
{
    std::wstring before, after;
    if (!split_stem(jobs.stem, before, names.conversion, after))
        return false;
    after += L"." + jobs.format;

    const size_t last_slash = before.rfind(L'/');
    names.dir = jobs.outputdir;
    names.head = before;
    if (last_slash != std::wstring::npos)
    {
        names.dir += L"/" + before.substr(0, last_slash);
        names.head = before.substr(last_slash + 1);
    }
    const size_t next_slash = after.find(L'/');
    names.tail = after.substr(0, next_slash);
    names.below = next_slash == std::wstring::npos ? L"" : after.substr(next_slash);
    return true;
}

// The output number 1..n whose numbered component is exactly component, or 0.
static int component_number(const std::wstring& component, const OutputNames& names, int n)
{
    const std::wstring& head = names.head;
    const std::wstring& tail = names.tail;
    if (component.size() < head.size() + tail.size() || component.compare(0, head.size(), head) != 0
        || component.compare(component.size() - tail.size(), tail.size(), tail) != 0)
        return 0;
    return output_number(component.substr(head.size(), component.size() - head.size() - tail.size()),
                         names.conversion, n);
}

// The lowest output number whose entry is one through which an input is
// reached, or 0; *input is then the index of that input file. inputs are
// sorted. The outputs all lie in names.dir: an input's entry there is an
// output when its name parses back to a number of the run, so no listing
// and nothing per output is needed.
static int first_output_in_one_directory(const OutputNames& names, int n,
                                         const std::vector<std::pair<EntryIdentity, int> >& inputs, int* input)
{
    FileIdentity dir;
    if (!get_file_identity(names.dir, &dir))
        return 0; // no output can be written there, so none replaces anything

    int first = 0;
    for (const std::pair<EntryIdentity, int>& in : inputs)
    {
        if (!(in.first.directory == dir))
            continue;
        const int number = component_number(in.first.name, names, n);
        if (number != 0 && (first == 0 || number < first))
        {
            first = number;
            *input = in.second;
        }
    }
    return first;
}

// The number sits in a directory component: only the numbered entries that
// exist in names.dir lead anywhere, and one listing finds them all, whatever
// the frame count. -1 after the message when the listing fails.
static int first_output_below_numbered_directories(const OutputNames& names, int n,
                                                   const std::vector<std::pair<EntryIdentity, int> >& inputs,
                                                   ListDirectoryEntries list_entries, int* input)
{
    if (!(get_file_attributes(names.dir) & FILE_ATTR_DIRECTORY))
        return 0; // no output path resolves

    std::vector<std::wstring> entries;
    if (!list_entries(names.dir, entries))
    {
        fwprintf_utf8(stderr, L"cannot check outputs against inputs: list directory %ls failed\n", names.dir.c_str());
        return -1;
    }

    int first = 0;
    for (const std::wstring& entry : entries)
    {
        const int number = component_number(entry, names, n);
        if (number == 0 || (first != 0 && number > first))
            continue;

        EntryIdentity output;
        if (!get_entry_identity(names.dir + L"/" + entry + names.below, &output))
            continue;
        auto it = std::lower_bound(inputs.begin(), inputs.end(), std::make_pair(output, 0));
        if (it != inputs.end() && it->first == output)
        {
            first = number;
            *input = it->second;
        }
    }
    return first;
}

// The entries through which the inputs the run reads are reached, each with
// an input reached through it, sorted: for an entry of several, the lowest
// of them comes first. An input whose lookup fails (a loop, more than 40
// links, an unreachable directory) has no final entry, but the links met on
// its way count: an output in place of one of them would be what it reads.
static std::vector<std::pair<EntryIdentity, int> > input_entries(const FileJobs& jobs)
{
    const int file_count = (int)jobs.files.size();
    const std::vector<bool> read = files_read(jobs.count, file_count);
    std::vector<std::wstring> names;
    std::vector<int> files;
    for (int k = 0; k < file_count; k++)
    {
        if (read[k])
        {
            names.push_back(jobs.files[k]);
            files.push_back(k);
        }
    }

    std::vector<EntryIdentity> dir_links;
    std::vector<std::pair<EntryIdentity, size_t> > reached;
    get_entry_chains_in(jobs.inputdir, names, dir_links, reached);

    std::vector<std::pair<EntryIdentity, int> > inputs;
    for (std::pair<EntryIdentity, size_t>& entry : reached)
        inputs.push_back(std::make_pair(std::move(entry.first), files[entry.second]));
    // every input is reached through the input directory's links; the first
    // one stands for them
    if (!files.empty())
    {
        for (const EntryIdentity& link : dir_links)
            inputs.push_back(std::make_pair(link, files.front()));
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

int refuse_overwriting_inputs(const FileJobs& jobs, ListDirectoryEntries list_entries)
{
    OutputNames names;
    if (!split_output_names(jobs, names))
        return 0;

    const std::vector<std::pair<EntryIdentity, int> > inputs = input_entries(jobs);

    int input = 0;
    const int first = names.below.empty()
                          ? first_output_in_one_directory(names, jobs.count, inputs, &input)
                          : first_output_below_numbered_directories(names, jobs.count, inputs, list_entries, &input);
    if (first < 0)
        return -1;
    if (first == 0)
        return 0;

    Job job;
    make_job(jobs, first - 1, job);
    fwprintf_utf8(stderr, L"output %ls would overwrite input %ls\n", job.outpath.c_str(),
                  (jobs.inputdir + L"/" + jobs.files[input]).c_str());
    return -1;
}

int refuse_overwriting_inputs(const FileJobs& jobs)
{
    return refuse_overwriting_inputs(jobs, enumerate_directory_entries);
}
