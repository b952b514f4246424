// A directory-mode run must not write over a file that it still reads: its
// jobs read the inputs in no fixed order, so an output written early would
// become a later job's input.
#pragma once

#include <string>
#include <vector>

#include "job_lists.h"

// Returns 0 when no output of the run replaces an entry through which an
// input file it reads is reached, or -1 after "output %ls would overwrite
// input %ls\n" for the lowest-numbered such output. An output is written by
// a rename, which replaces the directory entry its path names (its
// directory resolved, its last component not followed); an input is reached
// through each symbolic link its lookup follows, in a directory component
// or the last, and through the entry those finally lead to, one that does
// not exist yet included: replacing any of them changes what it reads. So
// every spelling of a directory counts, while an output that is another
// hard link to an input, or a symbolic link to one, does not, unless an
// input is reached through that link. When the number sits in a directory
// component of the names, the directory above it is listed; a run whose
// listing fails cannot be checked and is refused after "cannot check
// outputs against inputs: list directory %ls failed\n".
int refuse_overwriting_inputs(const FileJobs& jobs);

// The same with the directory listing supplied (enumerate_directory_entries
// for the one above), so that a failing one can stand in for a directory
// the user may not read.
typedef bool (*ListDirectoryEntries)(const std::wstring& dirpath, std::vector<std::wstring>& names);
int refuse_overwriting_inputs(const FileJobs& jobs, ListDirectoryEntries list_entries);
