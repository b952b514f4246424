// Frame and network-blob handling shared by the CPU engine's paths: the
// padded (and TTA) frames, the network inputs and outputs as planar float32
// Mats, and the bytes of the result.
// Every failure is reported on standard error (unless the call is quiet);
// functions return 0 or -1.
#pragma once

#include "mat.h"
#include "net.h"

// What one CPU call shares among its steps.
struct CpuCall
{
    // flownet's options; blob_allocator and workspace_allocator are the
    // call's allocator for every Mat the call makes, its extractors and its
    // helper layers (null: ncnn's default)
    ncnn::Option opt;
    int threads;
    // the load-time measurement of the engine's memory runs the path on a
    // made-up frame: a model that fails it fails again, and says so, on the
    // first real frame
    bool quiet;
};

// The image's padded frame (W x H x 3, normalised, zero padding) in
// variants[0] and, with tta, its seven TTA variants in variants[1..7].
int make_padded_frames(const CpuCall& call, const ncnn::Mat& image, int W, int H, bool tta, ncnn::Mat variants[8]);

// A filled w x h x 1 map (time step) in maps[0] and, with tta, its H x W
// twin of the transposed variants in maps[1].
int make_maps(const CpuCall& call, int w, int h, float value, bool tta, ncnn::Mat maps[2]);

// An extractor of net on the call's allocators.
ncnn::Extractor create_extractor(const CpuCall& call, const ncnn::Net& net);

// Extractor input; reports an unknown blob name.
int set_input(const CpuCall& call, ncnn::Extractor& ex, const char* net, const char* blob, const ncnn::Mat& m);

// Extracts a blob as unpacked float32 planes; reports a missing blob.
int get_output(const CpuCall& call, ncnn::Extractor& ex, const char* net, const char* blob, ncnn::Mat& m);

// Unpacks a helper layer's output in place (ncnn may hand back packed
// elements on the CPU); -1 when it cannot.
int unpack_planes(const CpuCall& call, ncnn::Mat& m);

// Says that blob of net is not w x h x c and returns -1, or returns 0.
int check_shape(const CpuCall& call, const ncnn::Mat& m, int w, int h, int c, const char* net, const char* blob);

// Adds padded output k of n (variant k, read through its map) to the running
// crop sums (w x h x 3; made by variant 0), in variant order.
int add_output(const CpuCall& call, const ncnn::Mat& output, int k, int w, int h, ncnn::Mat& sum);

// Writes outimage's bytes from the crop sums of n outputs and, when
// reversed_sum is not null, of the swapped pair's n outputs.
void write_output(const CpuCall& call, const ncnn::Mat& sum, const ncnn::Mat* reversed_sum, int n, ncnn::Mat& outimage);

// Says a working image (what, w x h x c) could not be allocated; returns -1.
int report_no_memory(const CpuCall& call, const char* what, int w, int h, int c);
