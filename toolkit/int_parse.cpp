#include "int_parse.h"

#include <limits.h>
#include <wctype.h>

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
