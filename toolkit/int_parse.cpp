/*
 * Reads decimal numbers by hand so that overflow comes back as a result, and builds the option
 * checks on that one reader. The list check, the single option and the load and save parts of -j
 * turn the false of parse_int into a flag. The proc part is read twice over the same text, once
 * for its clamped values and once for its overflow flag, and proc_thread_counts_fit judges the two
 * together.
 */
#include "int_parse.h"

#include <limits.h>
#include <wchar.h>
#include <wctype.h>

#include "paths.h"

bool parse_int(const wchar_t* text, int* value, const wchar_t** end)
{
    const wchar_t* p = text;
    while (iswspace(*p))
        p++;

    bool negative = false;
    if (*p == L'+' || *p == L'-')
    {
        negative = *p == L'-';
        p++;
    }

    // Having no digit counts as success: for "  -x" *end goes back to text, before the spaces and
    // the sign, and callers tell this case by comparing *end with text.
    if (*p < L'0' || *p > L'9')
    {
        *value = 0;
        *end = text;
        return true;
    }

    // accumulate in 64 bits; stop growing once beyond the 32-bit range
    long long v = 0;
    bool overflow = false;
    for (; *p >= L'0' && *p <= L'9'; p++)
    {
        if (!overflow)
        {
            v = v * 10 + (*p - L'0');
            // The limit is one above INT_MAX so that the digits of "-2147483648" still pass. Since
            // v is at most 2147483648 before a step, the product stays near 21 billion and cannot
            // overflow 64 bits.
            if (v > (long long)INT_MAX + 1)
                overflow = true;
        }
    }
    if (!negative && v > INT_MAX)
        overflow = true;

    *end = p;
    if (overflow)
    {
        *value = negative ? INT_MIN : INT_MAX;
        return false;
    }
    *value = (int)(negative ? -v : v);
    return true;
}

bool int_list_overflows(const wchar_t* text)
{
    const wchar_t* p = text;
    for (;;)
    {
        int v;
        const wchar_t* end;
        if (!parse_int(p, &v, &end))
            return true;
        while (*end && *end != L',')
            end++;
        if (!*end)
            return false;
        p = end + 1;
    }
}

void read_thread_counts(const wchar_t* text, int* load, std::vector<int>* proc, int* save, bool* invalid,
                        bool* proc_invalid)
{
    *invalid = false;
    *proc_invalid = false;

    const wchar_t* colon = wcschr(text, L':');
    if (!colon)
    {
        *invalid = true;
        return;
    }

    {
        const wchar_t* p = text;
        int v;
        const wchar_t* end;
        bool ok = parse_int(p, &v, &end);
        if (end != p)
        {
            *load = v;
            *invalid = !ok;
            p = end;
            if (ok && *p == L':')
            {
                const wchar_t* q = p + 1;
                while (*q && *q != L':')
                    q++;
                // The skipped middle part needs at least one character, as %*[^:] does, so "2::4"
                // leaves *save untouched.
                if (q != p + 1 && *q == L':')
                {
                    p = q + 1;
                    ok = parse_int(p, &v, &end);
                    if (end != p)
                    {
                        *save = v;
                        *invalid = !ok;
                    }
                }
            }
        }
    }

    *proc = parse_optarg_int_array(colon + 1);
    *proc_invalid = int_list_overflows(colon + 1);
}

void read_int_option(const wchar_t* text, int* value, bool* invalid)
{
    const wchar_t* end;
    *invalid = !parse_int(text, value, &end);
}

bool proc_thread_counts_fit(const std::vector<int>& proc, bool proc_invalid, size_t entries)
{
    bool fit = !proc_invalid && (proc.empty() || proc.size() == entries);
    for (int n : proc)
        fit = fit && n >= 1;
    return fit;
}
