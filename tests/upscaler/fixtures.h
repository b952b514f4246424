// Fixtures of the orvex tests: scratch directories, models with known
// weights, and images with their expected upscaled bytes.
#pragma once

#include <string>
#include <vector>

#include "read_file.h"

// A new empty directory under the system's temporary folder.
std::string make_temp_dir(const std::string& tag);
// Removes a directory and everything in it.
void remove_tree(const std::string& dir);

// Writes <dir>/<name>.param and .bin: a 1x1 convolution that copies each
// colour channel into scale*scale channels, then PixelShuffle, so that every
// input pixel comes out repeated scale x scale times.
void write_nearest_model(const std::string& dir, const std::string& name, int scale);

struct Image
{
    int w = 0;
    int h = 0;
    int c = 0;
    std::vector<unsigned char> px; // rows packed, B G R (A)
};

// Distinct, deterministic colours; alpha (c == 4) is the constant alpha.
Image make_pattern(int w, int h, int c, int seed, int alpha = 255);
Image upscale_nearest(const Image& in, int scale);

// Raw frame bytes of the pattern (c == 3).
std::string frame_bytes(const Image& img);

bool write_png(const std::string& path, const Image& img);
bool write_webp(const std::string& path, const Image& img); // lossless
// Reads any image file orvex reads; empty image on failure.
Image read_image(const std::string& path);

bool file_exists(const std::string& path);
void write_file(const std::string& path, const std::string& data);
std::vector<std::string> list_files(const std::string& dir);
