/*
 * Finds files, names output formats, lists directories in a fixed order and splits integer lists.
 * A listing goes from the full path through enumeration to a sort on UTF-16 keys, and a failure at
 * either of the first two steps leaves the list empty. sanitize_filepath probes the path by
 * opening it before it turns to the executable's directory.
 */
#include "paths.h"

#include <limits.h>
#include <stdio.h>
#include <wchar.h>

#include <algorithm>
#include <utility>

#include "console.h"
#include "files.h"

std::wstring get_file_extension(const std::wstring& path)
{
    size_t dot = path.rfind(L'.');
    if (dot == std::wstring::npos)
        return std::wstring();
    return path.substr(dot + 1);
}

std::wstring get_executable_directory()
{
    std::wstring path = get_executable_path();
    size_t slash = path.rfind(L'/');
    if (slash == std::wstring::npos)
        return std::wstring();
    // The slash is kept so that a relative path can be appended directly.
    return path.substr(0, slash + 1);
}

bool file_opens(const std::wstring& path)
{
    FILE* fp = wfopen(path, "rb");
    if (!fp)
        return false;
    fclose(fp);
    return true;
}

std::wstring output_format_from_extension(const std::wstring& ext)
{
    if (ext == L"png" || ext == L"PNG")
        return L"png";
    if (ext == L"webp" || ext == L"WEBP")
        return L"webp";
    if (ext == L"jpg" || ext == L"JPG" || ext == L"jpeg" || ext == L"JPEG")
        return L"jpg";
    return std::wstring();
}

bool is_output_format(const std::wstring& format)
{
    return format == L"png" || format == L"webp" || format == L"jpg";
}

std::wstring sanitize_filepath(const std::wstring& path)
{
    if (file_opens(path))
        return path;
    // This second path is returned without a check, so opening it can still fail.
    return get_executable_directory() + path;
}

// Names compare as the UTF-16 code units they would be on Windows, unit by
// unit as unsigned values, so the order does not depend on the platform's
// wide character width (a character above U+FFFF sorts by its surrogates).
static std::u16string utf16_units(const std::wstring& name)
{
    std::u16string units;
    units.reserve(name.size());
    for (wchar_t wc : name)
    {
        unsigned long cp = (unsigned long)wc;
        if (cp >= 0x10000 && cp <= 0x10FFFF)
        {
            // U+1F600 leaves 0xF600, whose upper bits 0x3D give 0xD83D and lower bits 0x200 give
            // 0xDE00. It therefore sorts before U+FF01, although its code point is higher.
            cp -= 0x10000;
            units.push_back((char16_t)(0xD800 + (cp >> 10)));
            units.push_back((char16_t)(0xDC00 + (cp & 0x3FF)));
        }
        else
        {
            units.push_back((char16_t)cp);
        }
    }
    return units;
}

static void sort_by_code_units(std::vector<std::wstring>& names)
{
    // Keys are built once per name instead of in every comparison. The names are moved out and
    // back, so the vector keeps its size.
    std::vector<std::pair<std::u16string, std::wstring> > keyed;
    keyed.reserve(names.size());
    for (std::wstring& name : names)
        keyed.emplace_back(utf16_units(name), std::move(name));

    std::sort(keyed.begin(), keyed.end(),
              [](const std::pair<std::u16string, std::wstring>& a, const std::pair<std::u16string, std::wstring>& b)
    {
        return a.first < b.first;
    });

    for (size_t i = 0; i < keyed.size(); i++)
        names[i] = std::move(keyed[i].second);
}

int list_directory(const std::wstring& dirpath, std::vector<std::wstring>& names)
{
    names.clear();

    std::wstring fullpath;
    if (dirpath.empty() || !get_full_path(dirpath, fullpath) || !enumerate_directory_files(fullpath, names))
    {
        names.clear();
        fwprintf_utf8(stderr, L"opendir failed %ls\n", dirpath.c_str());
        return -1;
    }

    sort_by_code_units(names);
    return 0;
}

bool directory_exists(const std::wstring& path)
{
    return (get_file_attributes(path) & FILE_ATTR_DIRECTORY) != 0;
}

// One item as wcstol reads it in base 10, clamped to the int range.
static int parse_int_item(const wchar_t* text)
{
    // wcstol stops at the comma and gives 0 for an item without digits. Where long is 64 bits,
    // 3000000000 is read in full and then clamped to INT_MAX.
    long value = wcstol(text, NULL, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return (int)value;
}

std::vector<int> parse_optarg_int_array(const wchar_t* text)
{
    std::vector<int> values;
    if (!text)
        text = L"";

    const wchar_t* pos = text;
    for (;;)
    {
        // Runs before the comma search, so there is at least one value: "" gives {0}, and "1,,3"
        // gives {1, 0, 3}.
        values.push_back(parse_int_item(pos));
        const wchar_t* comma = wcschr(pos, L',');
        if (!comma)
            break;
        pos = comma + 1;
    }
    return values;
}
