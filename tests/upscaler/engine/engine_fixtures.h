// Fixtures for the upscaler engine tests: our own models with known weights,
// plain C++ references of what the engine must compute, and helpers that run
// an engine on exact-size buffers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine_models.h"
#include "orvex.h"

// Storage variant an engine is forced into before load.
enum StorageVariant
{
    VARIANT_PLAIN, // fp32 network tensors, converted transfer
    VARIANT_FP16S, // fp16 network tensors, converted transfer
    VARIANT_INT8S, // fp16 network tensors, raw byte transfer
    VARIANT_NO_FP16_STORAGE, // only fp16 storage cleared, packing left on, as
                             // on a device without 16-bit storage: must run plain
};
const char* variant_name(StorageVariant variant);

// 8-bit interleaved B, G, R(, A) pixels, rows packed.
struct Image
{
    int w;
    int h;
    int c;
    std::vector<unsigned char> pixels;
};
Image random_image(int w, int h, int c, unsigned int seed);

// Writes the model into a scratch directory; returns the two paths.
void write_test_model(const std::vector<ModelLayer>& layers, const std::string& name,
                      std::wstring& param_path, std::wstring& bin_path);

struct EngineSettings
{
    StorageVariant variant;
    bool tta;
    int scale;
    int tilesize;
    int margin;
};

// A loaded and configured engine (quiet), or null with a test failure.
std::unique_ptr<Orvex> make_engine(const std::vector<ModelLayer>& model, const std::string& name, const EngineSettings& settings);

// Runs process on an exact-size copy of the input and an output buffer
// followed by a guard zone; fails the test if the guard is touched.
// Returns process's result; out gets the output image.
int run_engine(const Orvex& engine, const Image& in, Image& out);

// Mirror without repeating the edge, repeated as often as needed.
int reflect_index(int x, int n);

// Bicubic resize by an integer factor as ncnn's Interp does it (A = -0.75,
// half-pixel centres, taps clamped to the plane); unrounded.
std::vector<float> bicubic_resize(const std::vector<float>& plane, int w, int h, int scale);

// What the engine makes with the nearest model: every colour its source
// pixel's, and the alpha of each tile resized on its own (no margin).
Image nearest_reference(const Image& in, int scale, int tilesize);

// The context model on the CPU over the whole image with the engine's mirrored
// margin; with tta the average of the eight flipped and transposed runs.
// BGR input.
Image context_reference(const Image& in, bool tta);

// Largest difference between two images of the same shape, per byte; -1 on
// a shape mismatch. With skip_alpha the fourth channel is ignored.
int max_byte_difference(const Image& a, const Image& b, bool skip_alpha = false);
