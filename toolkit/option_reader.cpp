/*
 * Each call reads one option, moving *optind by one for a bare letter and by two with a value, so
 * callers loop while it returns OPTION_READ.
 */
#include "option_reader.h"

#include <wchar.h>

OptionStep next_option(const std::vector<std::wstring>& args, const wchar_t* optstring, size_t* optind,
                       wchar_t* letter, const wchar_t** optarg)
{
    if (*optind >= args.size())
        return OPTION_END;
    const std::wstring& a = args[*optind];
    if (a.empty() || a[0] != L'-')
        return OPTION_END;

    *letter = a.size() > 1 ? a[1] : 0;
    // wcschr would match 0 at the terminator and ':' at a value mark.
    const wchar_t* found = *letter && *letter != L':' ? wcschr(optstring, *letter) : 0;
    if (!found)
        return OPTION_REFUSED;

    *optarg = 0;
    if (found[1] == L':')
    {
        (*optind)++;
        if (*optind >= args.size())
            return OPTION_REFUSED;
        *optarg = args[*optind].c_str();
    }
    (*optind)++;
    return OPTION_READ;
}
