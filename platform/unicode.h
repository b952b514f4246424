// Wide strings over the byte strings of Linux.
//
// The programs keep every path and argument as a std::wstring. Linux hands us
// bytes, usually UTF-8 but not always, so the conversion must survive any byte
// sequence: well-formed UTF-8 becomes its code points, and every byte that is
// not part of a well-formed sequence becomes a lone surrogate U+DC80..U+DCFF,
// which converts back to that same byte. bytes -> wide -> bytes is therefore
// the identity whatever the locale.
#pragma once

#include <string>
#include <vector>

std::wstring wide_from_bytes(const std::string& bytes);
std::string bytes_from_wide(const std::wstring& wide);

// The command line as wide strings, argv[0] first.
std::vector<std::wstring> wide_arguments(int argc, char** argv);
