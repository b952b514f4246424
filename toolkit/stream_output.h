// Stream mode's output: raw frames on standard output, counted on standard
// error.
#pragma once

#include <stddef.h>

#include "mat.h"

// Writes the first frame_bytes bytes of frame whole to standard output and
// flushes, so that a frame counted on standard error has reached the pipe
// and a closed pipe shows at once; then counts it in *written and prints
// "frame=%d" with the count. Returns false when the frame is empty (it could
// not be made, which its processing thread has reported) or, after
// "write to output pipe failed, aborting", when the write fails.
bool write_stream_frame(const ncnn::Mat& frame, size_t frame_bytes, int* written);
