// Walks a command line the way both programs' getopt loops do.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

enum OptionStep
{
    OPTION_READ,    // *letter (and *optarg when the letter takes a value) set
    OPTION_END,     // no option left: end of the arguments or a non-option
    OPTION_REFUSED, // an unknown letter or a missing value: print the notice
};

// Reads the option at args[*optind] against optstring ("i:o:vx": a letter,
// then ':' when it takes a value) and moves *optind past it. Only the letter
// right after '-' counts, so "-vx" is "-v". *optarg is null for a letter
// without a value, else it points into args.
OptionStep next_option(const std::vector<std::wstring>& args, const wchar_t* optstring, size_t* optind,
                       wchar_t* letter, const wchar_t** optarg);
