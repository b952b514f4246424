// ncnn's bilinear Interp along one axis, for the tests' host references:
// half-pixel centres, taps clamped to the plane. Output position index of
// out reads input positions first and first + 1, the second weighted by
// fraction.
#pragma once

#include <math.h>

inline void linear_tap(int in, int out, int index, int& first, float& fraction)
{
    const double scale = (double)in / out;
    float f = (float)((index + 0.5) * scale - 0.5);
    int s = (int)floorf(f);
    f -= s;
    if (s < 0)
    {
        s = 0;
        f = 0.f;
    }
    if (s >= in - 1)
    {
        s = in - 2;
        f = 1.f;
    }
    first = s;
    fraction = f;
}
