// Number conversions of the C library, always in the "C" locale: lattix sets
// the locale from the environment, and a decimal comma there must not change
// how a time step or a quality is read.
#pragma once

// strtof / wcstod, with '.' as the decimal point whatever the locale.
float strtof_c(const char* text, char** end);
double wcstod_c(const wchar_t* text, wchar_t** end);

// _wtof: the number at the start of text, 0 when there is none.
double wtof_c(const wchar_t* text);
