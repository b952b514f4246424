// Console output and process set-up.
//
// Messages that carry a path use wide printf-style formats (%ls). They are
// formatted to a wide string here and written to the narrow stdio stream as
// UTF-8 (stray bytes of a path come out as the bytes they were), so no stream
// ever mixes wide and narrow output.
#pragma once

#include <stdio.h>

// fprintf with a wide format; returns the number of bytes written, or -1.
int fwprintf_utf8(FILE* stream, const wchar_t* format, ...);

// The standard streams carry raw frames in stream mode. Linux never
// translates newlines, so this only keeps the call where Windows needs one.
void set_binary_mode(FILE* stream);

// A write to a pipe whose reader has gone must fail with EPIPE and let the
// program report it, rather than kill the process with SIGPIPE.
void ignore_sigpipe();

// COM initialisation for multithreaded use. The image codec here needs none.
void com_initialize();
