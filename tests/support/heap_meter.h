// What the process holds on the C library's heap, and the most it held, for
// tests and benches that check a figure of memory against what the code
// really allocates. Counts every block of the malloc family by its usable
// size, whichever library asked for it.
//
// Stands in for malloc, free and their kin in the program it is linked into,
// so it is not built into sanitizer builds, whose runtimes replace them too:
// there heap_meter_available() is false and the figures stay 0.
#pragma once

#include <stddef.h>

bool heap_meter_available();

// bytes held now
size_t heap_bytes_in_use();

// the most held since the last reset (the reset starts it from now)
size_t heap_peak_bytes();
void heap_reset_peak();

// the largest block asked for since the last reset, whether or not it was
// given
size_t heap_largest_request();
