// Decimal integers as the C library's wide conversion reads them, with the
// overflow that it would silently clamp made visible.
#pragma once

// Reads leading white space, an optional sign and decimal digits from text.
// Sets *value (0 when there is no digit) and *end to the first character not
// used (text itself when there is no digit). Returns false when the number
// does not fit in 32 bits.
bool parse_int(const wchar_t* text, int* value, const wchar_t** end);

// True when some comma-separated item of text does not fit in 32 bits.
bool int_list_overflows(const wchar_t* text);
