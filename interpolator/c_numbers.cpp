#include "c_numbers.h"

#include <locale.h>
#include <stdlib.h>
#include <wchar.h>

static locale_t c_locale()
{
    // created once, never freed: it lives as long as the process
    static locale_t loc = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return loc;
}

float strtof_c(const char* text, char** end)
{
    return strtof_l(text, end, c_locale());
}

double wcstod_c(const wchar_t* text, wchar_t** end)
{
    return wcstod_l(text, end, c_locale());
}

double wtof_c(const wchar_t* text)
{
    return wcstod_c(text, 0);
}
