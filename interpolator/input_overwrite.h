// A directory-mode run must not write over a file that it still reads: its
// jobs read the inputs in no fixed order, so an output written early would
// become a later job's input.
#pragma once

#include "job_lists.h"

// Returns 0 when no output path of the run names the same file as an input
// file the run reads, or -1 after "output %ls would overwrite input %ls\n"
// for the first such output. Files are compared as the file system sees them
// (device and inode), so every spelling of a directory, and every link to a
// file, counts.
int refuse_overwriting_inputs(const FileJobs& jobs);
