/*
 * Builds the layer lists and weights of two small test networks, and seeded bytes. The numbers
 * come from one generator whose whole state is a variable of the caller, so they depend only on
 * the seed and the order of draws. context_model takes its shapes from context_channels and its
 * values from context_weights, so calling those two with the same hidden width gives back what the
 * model holds.
 */
#include "engine_models.h"

#include <stdio.h>

// Small deterministic generator, so every run sees the same pixels and weights.
static unsigned int next_random(unsigned int& state)
{
    state = state * 1664525u + 1013904223u;
    // The lowest bits of a generator modulo 2^32 repeat after a few steps, so they are dropped.
    return state >> 8;
}

static float random_uniform(unsigned int& state, float lo, float hi)
{
    return lo + (hi - lo) * (float)(next_random(state) & 0xffff) / 65535.f;
}

std::vector<unsigned char> random_bytes(size_t n, unsigned int seed)
{
    std::vector<unsigned char> bytes(n);
    unsigned int state = seed * 7919u + 17u;
    for (unsigned char& p : bytes)
        p = (unsigned char)(next_random(state) & 0xff);
    return bytes;
}

std::vector<ModelLayer> nearest_model(int scale)
{
    char params[64];
    snprintf(params, sizeof(params), "0=1 1=%d.0 2=%d.0", scale, scale);
    return {input_layer("data"), ModelLayer{"Interp", "up", {"data"}, {"output"}, params, {}}};
}

int context_channels(int layer, int hidden)
{
    // Index 3 gives 12 because PixelShuffle 2 folds 3 x 2 x 2 channels into three.
    return layer == 0 ? 3 : layer == 3 ? 12 : hidden;
}

void context_weights(int layer, std::vector<float>& weights, std::vector<float>& bias, int hidden)
{
    // ranges keep activations near 1 and outputs mostly inside 0..1
    const float range[3] = {0.5f, 2.f / hidden, 1.2f / hidden};
    unsigned int state = 1234u + 77u * layer;
    weights.resize((size_t)context_channels(layer + 1, hidden) * context_channels(layer, hidden) * 9);
    bias.resize(context_channels(layer + 1, hidden));
    // Weights are drawn before biases from the same state; swapping the loops would change both.
    for (float& v : weights)
        v = random_uniform(state, -range[layer], range[layer]);
    for (float& v : bias)
        v = layer == 2 ? random_uniform(state, 0.3f, 0.7f) : random_uniform(state, -0.1f, 0.1f);
}

std::vector<ModelLayer> context_model(int hidden)
{
    std::vector<ModelLayer> layers = {input_layer("data")};
    const char* blobs[4] = {"data", "c1", "c2", "c3"};
    for (int i = 0; i < 3; i++)
    {
        std::vector<float> weights, bias;
        context_weights(i, weights, bias, hidden);
        ModelLayer conv = convolution_layer("conv" + std::to_string(i + 1), blobs[i], blobs[i + 1],
                                            context_channels(i + 1, hidden), context_channels(i, hidden), 3, 1, weights, bias);
        if (i < 2)
            conv.params += " 9=1"; // ReLU
        layers.push_back(conv);
    }
    layers.push_back(pixel_shuffle_layer("ps", "c3", "output", 2));
    return layers;
}
