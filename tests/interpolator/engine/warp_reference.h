// The Warp layer's sampling rule as written, for the tests' host references:
// floor, clamp both taps, weights from the clamped first tap; double
// precision. Planes is any w x h x c float planes type with at(q, y, x); the
// flow's first two planes hold the x and y displacements.
#pragma once

#include <math.h>

#include <algorithm>

template <class Planes>
Planes reference_warp(const Planes& image, const Planes& flow)
{
    Planes out = image; // of the image's shape; every value is overwritten
    const int w = image.w, h = image.h;
    for (int q = 0; q < image.c; q++)
    {
        for (int y = 0; y < h; y++)
        {
            for (int x = 0; x < w; x++)
            {
                const double sx = x + (double)flow.at(0, y, x);
                const double sy = y + (double)flow.at(1, y, x);
                int x0 = (int)floor(sx), y0 = (int)floor(sy);
                int x1 = x0 + 1, y1 = y0 + 1;
                x0 = std::min(std::max(x0, 0), w - 1);
                x1 = std::min(std::max(x1, 0), w - 1);
                y0 = std::min(std::max(y0, 0), h - 1);
                y1 = std::min(std::max(y1, 0), h - 1);
                const double a = sx - x0, b = sy - y0;
                const double top = image.at(q, y0, x0) * (1 - a) + image.at(q, y0, x1) * a;
                const double bottom = image.at(q, y1, x0) * (1 - a) + image.at(q, y1, x1) * a;
                out.at(q, y, x) = (float)(top * (1 - b) + bottom * b);
            }
        }
    }
    return out;
}
