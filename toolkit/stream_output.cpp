/*
 * Sends a raw frame to stdout and reports progress on stderr, raising the count only after the
 * flush succeeded.
 */
#include "stream_output.h"

#include <stdio.h>

static bool write_flushed(const ncnn::Mat& frame, size_t frame_bytes)
{
    if (frame.empty() || fwrite(frame.data, 1, frame_bytes, stdout) != frame_bytes)
        return false;
    return fflush(stdout) == 0;
}

bool write_stream_frame(const ncnn::Mat& frame, size_t frame_bytes, int* written)
{
    if (!write_flushed(frame, frame_bytes))
    {
        // An empty frame never reached fwrite, so no pipe failure is reported.
        if (!frame.empty())
            fprintf(stderr, "write to output pipe failed, aborting\n");
        return false;
    }
    (*written)++;
    fprintf(stderr, "frame=%d\n", *written);
    fflush(stderr);
    return true;
}
