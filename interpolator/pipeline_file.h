// The threads of the file modes. Each takes a pointer to its argument
// record (task.h) and returns 0.
//
// load: the loader, whose team of jobs_load threads decodes the input
//       pairs of the jobs round-robin and queues a Task per output frame
//       into toproc.
// proc: runs the engine on each Task of toproc and queues it into tosave
//       (also in stream mode).
// save: encodes each output by its extension, reports failures by file
//       name and frees the decoded inputs.
#pragma once

#include <string>

#include "mat.h"

#include "image_header.h"

void* load(void* args);
void* proc(void* args);
// Before proc on a CPU entry: starts the worker threads of its calls
// (start_worker_team). Returns 0 or an error number.
int start_proc_workers(void* args);
void* save(void* args);

// Reads and decodes one image file into image as 3-channel BGR (alpha
// dropped), WebP first: image becomes a view of a malloc'ed buffer that the
// caller frees. Returns 0, or -1 after printing "decode image %ls failed\n"
// (image left as it was). Files longer than 2^31 - 1 bytes are refused. With
// info (inspect_image_file), a known file is read no further than it was
// seen (a path that did not open, as an empty file) and refused where
// decoding it would take more than decoding_bytes of info: it changed since.
int decode_image(const std::wstring& path, ncnn::Mat& image, const ImageFileInfo* info = 0);
