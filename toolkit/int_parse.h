// Decimal integers as the C library's wide conversion reads them, with the
// overflow that it would silently clamp made visible.
#pragma once

#include <stddef.h>

#include <vector>

// Reads leading white space, an optional sign and decimal digits from text.
// Sets *value (0 when there is no digit) and *end to the first character not
// used (text itself when there is no digit). Returns false when the number
// does not fit in 32 bits.
bool parse_int(const wchar_t* text, int* value, const wchar_t** end);

// True when some comma-separated item of text does not fit in 32 bits.
bool int_list_overflows(const wchar_t* text);

// The -j value load:proc:save of both programs. load and save are read like
// the scan "%d:%*[^:]:%d": it stops at the first part that does not match,
// leaving later numbers as they were. proc is the list that follows the
// first ':' (parse_optarg_int_array). *invalid is set when text has no ':'
// or load or save overflows, *proc_invalid when an item of proc overflows.
void read_thread_counts(const wchar_t* text, int* load, std::vector<int>* proc, int* save, bool* invalid,
                        bool* proc_invalid);

// An integer option value: *invalid is set when text's number does not fit
// in 32 bits (*value then holds the clamped value, as parse_int leaves it).
void read_int_option(const wchar_t* text, int* value, bool* invalid);

// True when the proc part of -j fits the GPU entries: read without overflow,
// empty (the default) or one count per entry, and every count at least 1.
bool proc_thread_counts_fit(const std::vector<int>& proc, bool proc_invalid, size_t entries);
