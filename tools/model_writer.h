// Writes ncnn models (".param" text and ".bin" weights) from a list of layers
// with known weights, for test fixtures and the bundled example models.
#pragma once

#include <string>
#include <vector>

// One weight blob, in the order the layer reads it. Tagged blobs (what a
// Convolution's weights use) get the 4-byte float32 tag, or the fp16 tag with
// the values stored as IEEE halves; raw blobs (a Convolution's bias) are bare
// float32.
struct WeightBlob
{
    enum Kind { TAGGED_FP32, TAGGED_FP16, RAW_FP32 };
    Kind kind;
    std::vector<float> values;
};

struct ModelLayer
{
    std::string type;                 // "Convolution", "lattix.Warp", ...
    std::string name;
    std::vector<std::string> bottoms; // input blob names
    std::vector<std::string> tops;    // output blob names
    std::string params;               // "0=12 1=3 4=1 5=1 6=324"
    std::vector<WeightBlob> weights;
};

std::string model_param_text(const std::vector<ModelLayer>& layers);
std::vector<unsigned char> model_bin_bytes(const std::vector<ModelLayer>& layers);

// Writes both files; returns false when either cannot be written.
bool write_model(const std::vector<ModelLayer>& layers, const std::string& param_path, const std::string& bin_path);

// Builders for the common layers.
ModelLayer input_layer(const std::string& name);

// weights in ncnn order [out][in][ky][kx]; bias may be empty (no bias term).
// pad -233 is "same" padding; any other value pads every side by it.
ModelLayer convolution_layer(const std::string& name, const std::string& bottom, const std::string& top,
                             int out_channels, int in_channels, int kernel, int pad,
                             const std::vector<float>& weights, const std::vector<float>& bias,
                             bool fp16_weights = false);

ModelLayer pixel_shuffle_layer(const std::string& name, const std::string& bottom, const std::string& top, int factor);

// Split: one blob to several consumers. ncnn's light mode frees a blob after
// its first consumer, so a blob read twice (or fed in with
// Extractor::input and read twice) needs one.
ModelLayer split_layer(const std::string& name, const std::string& bottom, const std::vector<std::string>& tops);

// Concat along the channels.
ModelLayer concat_layer(const std::string& name, const std::vector<std::string>& bottoms, const std::string& top);

// Slice along the channels into parts of the given channel counts.
ModelLayer slice_layer(const std::string& name, const std::string& bottom, const std::vector<std::string>& tops,
                       const std::vector<int>& channels);

// BinaryOp of two blobs (op 0 add, 1 sub, 2 mul, ...); a 1-D second blob of
// one value per channel is added per channel.
ModelLayer binary_op_layer(const std::string& name, const std::string& a, const std::string& b, const std::string& top, int op);

// BinaryOp of a blob and a scalar.
ModelLayer binary_op_scalar_layer(const std::string& name, const std::string& bottom, const std::string& top, int op, float scalar);

// Mean over each whole channel plane: a 1-D blob of one value per channel.
ModelLayer global_avg_pooling_layer(const std::string& name, const std::string& bottom, const std::string& top);

// Average pooling of kernel x kernel windows at the given stride.
ModelLayer avg_pooling_layer(const std::string& name, const std::string& bottom, const std::string& top, int kernel, int stride);

// InnerProduct of a 1-D blob; weights [out][in]; bias may be empty.
ModelLayer inner_product_layer(const std::string& name, const std::string& bottom, const std::string& top,
                               int out_count, int in_count, const std::vector<float>& weights, const std::vector<float>& bias);

// The interpolation engine's custom layer "lattix.Warp": image warped by
// the flow's first two channels.
ModelLayer warp_layer(const std::string& name, const std::string& image, const std::string& flow, const std::string& top);
