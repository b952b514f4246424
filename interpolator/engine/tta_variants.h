// The eight spatial TTA variants of a W x H plane, and how a flow is held in
// each: the one definition used by the CPU paths and by the tests' host
// references. (The GPU programs carry the same maps in GLSL.)
//
//   k  plane    frame value at column x, row y sits at   flow (fx, fy) held as
//   0  W x H    y * W + x                                 ( fx,  fy)
//   1  W x H    y * W + (W - 1 - x)                       (-fx,  fy)
//   2  W x H    (H - 1 - y) * W + (W - 1 - x)             (-fx, -fy)
//   3  W x H    (H - 1 - y) * W + x                       ( fx, -fy)
//   4  H x W    x * H + y                                 ( fy,  fx)
//   5  H x W    x * H + (H - 1 - y)                       (-fy,  fx)
//   6  H x W    (W - 1 - x) * H + (H - 1 - y)             (-fy, -fx)
//   7  H x W    (W - 1 - x) * H + y                       ( fy, -fx)
//
// Every variant is the frame, optionally transposed, then optionally mirrored
// along its own columns and rows; a mirror of the columns negates the first
// flow plane, one of the rows the second, and a transpose swaps the planes.
#pragma once

#include <stddef.h>

struct TtaVariant
{
    bool transposed; // variant planes are H wide and W high
    bool mirror_x;   // columns of the (transposed) plane run backwards
    bool mirror_y;   // rows of the (transposed) plane run backwards
};

static const TtaVariant tta_variants[8] = {
    {false, false, false},
    {false, true, false},
    {false, true, true},
    {false, false, true},
    {true, false, false},
    {true, true, false},
    {true, true, true},
    {true, false, true},
};

static inline int tta_width(int k, int W, int H)
{
    return tta_variants[k].transposed ? H : W;
}

static inline int tta_height(int k, int W, int H)
{
    return tta_variants[k].transposed ? W : H;
}

// Row y of the frame, columns x = 0 .. W-1, lands in variant k at
// base + x * step.
struct TtaRow
{
    ptrdiff_t base;
    ptrdiff_t step;
};

static inline TtaRow tta_row(int k, int y, int W, int H)
{
    const TtaVariant& v = tta_variants[k];
    TtaRow r;
    if (!v.transposed)
    {
        const ptrdiff_t row = v.mirror_y ? H - 1 - y : y;
        r.base = row * W + (v.mirror_x ? W - 1 : 0);
        r.step = v.mirror_x ? -1 : 1;
    }
    else
    {
        // frame row y is variant column y; frame column x is variant row x
        const ptrdiff_t col = v.mirror_x ? H - 1 - y : y;
        r.base = (v.mirror_y ? (ptrdiff_t)(W - 1) * H : 0) + col;
        r.step = v.mirror_y ? -(ptrdiff_t)H : H;
    }
    return r;
}

// Index in variant k's plane of the frame value at column x, row y.
static inline ptrdiff_t tta_index(int k, int x, int y, int W, int H)
{
    const TtaRow r = tta_row(k, y, W, H);
    return r.base + x * r.step;
}

// Sign of the first and second flow plane in variant k.
static inline float tta_flow_sign0(int k)
{
    return tta_variants[k].mirror_x ? -1.f : 1.f;
}

static inline float tta_flow_sign1(int k)
{
    return tta_variants[k].mirror_y ? -1.f : 1.f;
}

// Variant k's planes (p0, p1) of the frame flow (fx, fy).
static inline void tta_flow_to_variant(int k, float fx, float fy, float& p0, float& p1)
{
    const bool t = tta_variants[k].transposed;
    p0 = tta_flow_sign0(k) * (t ? fy : fx);
    p1 = tta_flow_sign1(k) * (t ? fx : fy);
}

// The frame flow (fx, fy) that variant k holds as (p0, p1).
static inline void tta_flow_from_variant(int k, float p0, float p1, float& fx, float& fy)
{
    const float a = tta_flow_sign0(k) * p0;
    const float b = tta_flow_sign1(k) * p1;
    const bool t = tta_variants[k].transposed;
    fx = t ? b : a;
    fy = t ? a : b;
}
