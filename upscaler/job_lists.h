// The job lists of file mode: which input path goes to which output path.
#pragma once

#include <string>
#include <vector>

// Both paths existing directories: one job per file of the input directory,
// in sorted order, named stem + "." + format (the whole name + "." + format
// when a stem repeats the previous file's, with a message). No two jobs get
// one output path: a name an earlier job has is extended again, with the
// same message, until it is free. Neither one a directory: the single job
// inputpath -> outputpath.
// Returns 0, or -1 after printing why (only one of them a directory, or the
// input directory cannot be listed).
int build_job_lists(const std::wstring& inputpath, const std::wstring& outputpath, const std::wstring& format,
                    std::vector<std::wstring>& inpaths, std::vector<std::wstring>& outpaths);
