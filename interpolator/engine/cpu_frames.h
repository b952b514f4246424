// Frame and network-blob handling shared by the CPU engine's paths: the
// padded (and TTA) frames, the network inputs and outputs as planar float32
// Mats, and the bytes of the result.
// Every failure is reported on standard error; functions return 0 or -1.
#pragma once

#include "mat.h"
#include "net.h"

// The image's padded frame (W x H x 3, normalised, zero padding) in
// variants[0] and, with tta, its seven TTA variants in variants[1..7].
int make_padded_frames(const ncnn::Mat& image, int W, int H, bool tta, ncnn::Mat variants[8], int threads);

// A filled w x h x 1 map (time step) in maps[0] and, with tta, its H x W
// twin of the transposed variants in maps[1].
int make_maps(int w, int h, float value, bool tta, ncnn::Mat maps[2]);

// Extractor input; reports an unknown blob name.
int set_input(ncnn::Extractor& ex, const char* net, const char* blob, const ncnn::Mat& m);

// Extracts a blob as unpacked float32 planes; reports a missing blob.
int get_output(ncnn::Extractor& ex, const char* net, const char* blob, ncnn::Mat& m, const ncnn::Option& opt);

// Unpacks a helper layer's output in place (ncnn may hand back packed
// elements on the CPU); -1 when it cannot.
int unpack_planes(ncnn::Mat& m, const ncnn::Option& opt);

// Says that blob of net is not w x h x c and returns -1, or returns 0.
int check_shape(const ncnn::Mat& m, int w, int h, int c, const char* net, const char* blob);

// Writes result planes (w x h x 3, R, G, B, already x 255 + 0.5) into
// outimage's bytes: truncation toward zero, clamped to 0..255.
void write_result(const ncnn::Mat& result, ncnn::Mat& outimage);

// Says a working image (what, w x h x c) could not be allocated; returns -1.
int report_no_memory(const char* what, int w, int h, int c);
