// The control table of stream mode: one row per output frame, each a pair
// index and a time step.
//
// Plain 8-bit text read in binary mode, lines ended by "\n" (or "\r\n") and
// read whole, whatever their length. Blank lines and lines whose first
// character after spaces and tabs is '#' are skipped. A row is a pair index
// (strtol, base 10: -1 or more; p names stream frames p and p + 1, -1 the
// last frame with frame 0), then a time step (strtof, right after the index:
// 0 to 1), then anything. A line ends its text at its first NUL byte.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <string>
#include <vector>

// Reads the table at path into two lists of equal length, in file order.
// Returns 0, or -1 after printing "open control table failed\n" or one of
// the messages of parse_control_table.
int read_control_table(const std::wstring& path, std::vector<int>& pair_indices, std::vector<float>& timesteps);

// The same from a stream open for reading, which is left open, reading at
// most max_bytes (read_control_table allows the longest input file, so that
// a source without end is refused, not read forever). Returns 0, or -1
// after printing "invalid control table line %d\n" (the file's line number,
// from 1), "read control table failed\n" (a read error anywhere: no part of
// a table is used), "control table is longer than %zu bytes\n" or
// "control table is empty\n".
int parse_control_table(FILE* fp, size_t max_bytes, std::vector<int>& pair_indices, std::vector<float>& timesteps);
