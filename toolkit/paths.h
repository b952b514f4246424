// Path, directory and option-list helpers shared by both programs.
// None keeps state; all may be called from any thread.
#pragma once

#include <string>
#include <vector>

// Text after the last '.' of the whole path (not only its last component),
// without the dot; empty when there is no dot. Case is kept.
std::wstring get_file_extension(const std::wstring& path);

// Directory of the running executable, ending in its separator, so that a
// file name can be appended directly.
std::wstring get_executable_directory();

// True when path opens for binary reading.
bool file_opens(const std::wstring& path);

// The output format ("png", "webp" or "jpg") that a file extension names
// (png/PNG, webp/WEBP, jpg/JPG/jpeg/JPEG); empty for any other extension.
std::wstring output_format_from_extension(const std::wstring& ext);

// True for the formats both programs write: "png", "webp" and "jpg".
bool is_output_format(const std::wstring& format);

// path itself when it opens for binary reading, else the executable's
// directory followed directly by path (not tested for existence).
std::wstring sanitize_filepath(const std::wstring& path);

// Fills names with the files of dirpath (no directories, no devices), sorted
// by unsigned code-unit order. Returns 0, or -1 after printing
// "opendir failed %ls\n" with dirpath on standard error (names left empty).
int list_directory(const std::wstring& dirpath, std::vector<std::wstring>& names);

// True when path names an existing directory.
bool directory_exists(const std::wstring& path);

// Splits text at every ',' and converts each piece as wcstol in base 10 does
// (leading blanks, a sign, digits up to the first other character, none
// giving 0). Always returns at least one value. Values beyond 32 bits are
// clamped to INT_MIN/INT_MAX, which every caller's range check refuses.
std::vector<int> parse_optarg_int_array(const wchar_t* text);
