// The control table of stream mode: one row per output frame, each a pair
// index and a time step.
//
// Plain 8-bit text read in binary mode, lines ended by "\n" (or "\r\n"),
// each read to its end whatever its length, though only what decides its
// row is kept. Blank lines and lines whose first character after spaces and
// tabs is '#' are skipped. A row is a pair index (strtol, base 10: -1 or
// more; p names stream frames p and p + 1, -1 the last frame with frame 0),
// then a time step (strtof, right after the index: 0 to 1), then anything.
// A line ends its text at its first NUL byte.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <string>

#include "control_rows.h"

// Reads the table at path into rows (empty), in file order. Returns 0, or -1
// after printing "open control table failed\n" or one of the messages of
// parse_control_table.
int read_control_table(const std::wstring& path, ControlRows& rows);

// The same from a stream open for reading, which is left open, reading at
// most max_bytes (read_control_table allows the longest input file, so that
// a source without end is refused, not read forever). Returns 0, or -1
// after printing "invalid control table line %lld\n" (the file's line
// number, from 1), "read control table failed\n" (a read error anywhere: no
// part of a table is used), "control table is longer than %zu bytes\n",
// "control table does not fit in memory\n" or "control table is empty\n".
int parse_control_table(FILE* fp, size_t max_bytes, ControlRows& rows);
