// Our own test and bench models with known weights, built with the model
// writer. Every model reads blob "data" and writes blob "output".
#pragma once

#include <stddef.h>

#include <vector>

#include "model_writer.h"

// Interp nearest by scale: every output pixel is its source pixel.
std::vector<ModelLayer> nearest_model(int scale);

// Spatial context: three 3x3 convolutions (3 -> hidden -> hidden -> 12, ReLU
// after the first two; receptive radius 3; seeded weights with no symmetry)
// then PixelShuffle 2.
std::vector<ModelLayer> context_model(int hidden = 8);

// Channels entering layer 0..2 (and leaving layer 2 as index 3), and the
// weights in ncnn order [out][in][ky][kx], for references.
int context_channels(int layer, int hidden = 8);
void context_weights(int layer, std::vector<float>& weights, std::vector<float>& bias, int hidden = 8);

// Seeded bytes, the same on every run.
std::vector<unsigned char> random_bytes(size_t n, unsigned int seed);
