// The threads of file mode. Each takes a pointer to its argument record
// (task.h) and returns 0.
//
// load: the loader, whose team of jobs_load threads decodes the jobs
//       round-robin and queues a Task per image into toproc.
// proc: runs the engine on each Task of toproc and queues it into tosave
//       (also in stream mode, where a Task has rounds >= 1). An image the
//       engine fails on is reported by input name and dropped.
// save: frees the decoded input, creates a missing output folder, encodes
//       the output by its extension and reports failures by file name.
#pragma once

void* load(void* args);
void* proc(void* args);
void* save(void* args);
