// Element loops of the CPU engine: what the GPU engine does in its compute
// programs (normalise and pad, TTA variants, time-step maps, flow merges and
// averaging, crop and scale), on planar float32 Mats of elempack 1.
//
// Each loop runs on `threads` OpenMP threads, split over rows or positions;
// every element is computed by one thread from values no other thread
// writes, so the results do not depend on the thread count.
//
// Functions that create a Mat return 0, or -100 when it cannot be allocated
// (nothing else is written then).
#pragma once

#include "mat.h"

// padded = W x H x 3: planes R, G, B of the w x h BGR bytes (rows packed)
// times the float nearest 1/255 at the top-left, 0 to the right and below.
int pad_normalised(const unsigned char* bgr, int w, int h, int W, int H, ncnn::Mat& padded,
                   ncnn::Allocator* allocator, int threads);

// variants[0] = padded; variants[1..7] its mirrored and transposed copies
// (see tta_variants.h), every plane and the zero padding included.
int make_tta_variants(const ncnn::Mat& padded, ncnn::Mat variants[8], ncnn::Allocator* allocator, int threads);

// A w x h x 1 plane holding value in every element of its storage.
int make_filled_plane(int w, int h, float value, ncnn::Mat& plane, ncnn::Allocator* allocator);

// Temporal merge of a flow with the swapped pair's flow (same shape), in
// place in both, by the flow's plane count: 2 planes (fx, fy) -> f = (f - r)
// / 2, r = -f; 4 planes (two displacement fields) -> f = (f + r crosswise)
// / 2, r = f crosswise; 5 planes (two fields and a mask) as 4, and the mask
// m = (m - r) / 2, r = -m.
void merge_temporal_flows(ncnn::Mat& flow, ncnn::Mat& reversed, int threads);

// True when flows[0..7] have one plane count and each has variant k's shape
// of flows[0]'s size (transposed for k >= 4).
bool tta_flows_match(const ncnn::Mat flows[8]);

// Averages the eight variants' flows into one field and writes it back into
// each in its own orientation: displacement pairs (planes 0-1, and 2-3 when
// there are 4 or more) by the flow signs; a fifth plane (mask) is a plain
// mean. flows must match (tta_flows_match).
void average_tta_flows(ncnn::Mat flows[8], int threads);

// Running sums of the crop of n padded outputs, so that the call holds one
// w x h x 3 sum instead of n outputs: output k (variant k's shape, at least
// 3 planes, read through variant k's map) is added to sum; k 0 makes sum.
// Added in variant order, the sums are those of a loop over all n.
int add_to_crop_sum(const ncnn::Mat& output, int k, int w, int h, ncnn::Mat& sum, ncnn::Allocator* allocator,
                    int threads);

// bgr (sum's w x h, rows packed) from the crop sums of n outputs (1, or 8
// TTA variants) and, when reversed is not null, of the swapped pair's n
// outputs:
//   mean(O) * 255 + 0.5, or (mean(O) + mean(Q)) * 0.5 * 255 + 0.5,
// each mean the sum times 1/n; truncated toward zero and clamped to 0..255,
// as ncnn's to_pixels does within the int range; NaN gives 0, and values
// beyond the range 0 or 255 by their sign.
void crop_sums_to_bytes(const ncnn::Mat& sum, const ncnn::Mat* reversed, int n, unsigned char* bgr, int threads);
