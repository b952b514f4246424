// The control table of stream mode: one row per output frame, each a pair
// index and a time step.
//
// Plain 8-bit text read in binary mode, lines ended by "\n" (or "\r\n").
// Blank lines and lines whose first character after spaces and tabs is '#'
// are skipped. A row is a pair index (strtol, base 10: -1 or more; p names
// stream frames p and p + 1, -1 the last frame with frame 0), then a time
// step (strtof, right after the index: 0 to 1), then anything. Lines are
// read in pieces of at most 255 bytes, and each piece counts as a line.
#pragma once

#include <string>
#include <vector>

// Reads the table at path into two lists of equal length, in file order.
// Returns 0, or -1 after printing "open control table failed\n",
// "invalid control table line %d\n" or "control table is empty\n".
int read_control_table(const std::wstring& path, std::vector<int>& pair_indices, std::vector<float>& timesteps);
