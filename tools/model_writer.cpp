/*
 * Turns a list of layer descriptions into the two files ncnn loads, a text graph and a flat run of
 * weight bytes. The builders fill a ModelLayer with a type, blob names, numbered parameters and
 * weights, and write_model renders the whole list in memory before it writes it out. The weight
 * bytes carry no layer names or lengths, so layers and their blobs must be listed in the order
 * ncnn reads them. Callers must also pass weight vectors whose sizes match the counts given in the
 * parameters.
 */
#include "model_writer.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <sstream>

#include "mat.h" // ncnn::float32_to_float16

std::string model_param_text(const std::vector<ModelLayer>& layers)
{
    // The header needs the number of distinct blobs before any layer line is written. An input "a"
    // followed by a convolution from "a" to "b" names three blobs but counts two, as the set drops
    // the repeat.
    std::set<std::string> blobs;
    for (const ModelLayer& l : layers)
    {
        blobs.insert(l.bottoms.begin(), l.bottoms.end());
        blobs.insert(l.tops.begin(), l.tops.end());
    }

    std::ostringstream os;
    os << "7767517\n" << layers.size() << " " << blobs.size() << "\n";
    for (const ModelLayer& l : layers)
    {
        // Both counts come before the names, so a reader can tell inputs from outputs: "Split
        // split0 1 2 in0 in0_flow in0_warp".
        os << l.type << " " << l.name << " " << l.bottoms.size() << " " << l.tops.size();
        for (const std::string& b : l.bottoms)
            os << " " << b;
        for (const std::string& t : l.tops)
            os << " " << t;
        if (!l.params.empty())
            os << " " << l.params;
        os << "\n";
    }
    return os.str();
}

// Copies the value as it lies in memory, so numbers take the byte order of the machine that runs
// this.
static void append_bytes(std::vector<unsigned char>& out, const void* p, size_t n)
{
    const unsigned char* b = (const unsigned char*)p;
    out.insert(out.end(), b, b + n);
}

std::vector<unsigned char> model_bin_bytes(const std::vector<ModelLayer>& layers)
{
    std::vector<unsigned char> out;
    for (const ModelLayer& l : layers)
    {
        for (const WeightBlob& blob : l.weights)
        {
            // Three values take 12 bytes here: 4 for the tag, 6 for the halves and 2 of padding,
            // which keeps the next blob on a 4-byte boundary.
            if (blob.kind == WeightBlob::TAGGED_FP16)
            {
                const uint32_t tag = 0x01306B47;
                append_bytes(out, &tag, 4);
                for (float v : blob.values)
                {
                    unsigned short h = ncnn::float32_to_float16(v);
                    append_bytes(out, &h, 2);
                }
                if (blob.values.size() % 2) // halves are padded to 4 bytes
                    out.insert(out.end(), 2, 0);
                continue;
            }
            // A raw blob skips this and gets only the float bytes written below.
            if (blob.kind == WeightBlob::TAGGED_FP32)
            {
                const uint32_t tag = 0;
                append_bytes(out, &tag, 4);
            }
            append_bytes(out, blob.values.data(), blob.values.size() * sizeof(float));
        }
    }
    return out;
}

bool write_model(const std::vector<ModelLayer>& layers, const std::string& param_path, const std::string& bin_path)
{
    // Both contents are built before a file is opened. If the first file does not open, the second
    // is not touched.
    const std::string text = model_param_text(layers);
    const std::vector<unsigned char> bin = model_bin_bytes(layers);

    FILE* fp = fopen(param_path.c_str(), "wb");
    if (!fp)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), fp) == text.size();
    // fclose stands first so that it runs even after a short write; it also reports buffered data
    // that could not be flushed.
    ok = (fclose(fp) == 0) && ok;

    FILE* fb = fopen(bin_path.c_str(), "wb");
    if (!fb)
        return false;
    // A model without weights still gets its file, with no bytes in it.
    ok = (bin.empty() || fwrite(bin.data(), 1, bin.size(), fb) == bin.size()) && ok;
    ok = (fclose(fb) == 0) && ok;
    return ok;
}

ModelLayer input_layer(const std::string& name)
{
    return ModelLayer{"Input", name, {}, {name}, "", {}};
}

ModelLayer convolution_layer(const std::string& name, const std::string& bottom, const std::string& top,
                             int out_channels, int in_channels, int kernel, int pad,
                             const std::vector<float>& weights, const std::vector<float>& bias,
                             bool fp16_weights)
{
    std::ostringstream params;
    // Key 6 is the total weight count, from which ncnn derives the input channels: 5 outputs, 7
    // inputs and a 1x1 kernel give "6=35".
    params << "0=" << out_channels << " 1=" << kernel << " 4=" << pad << " 5=" << (bias.empty() ? 0 : 1)
           << " 6=" << (out_channels * in_channels * kernel * kernel);

    ModelLayer l{"Convolution", name, {bottom}, {top}, params.str(), {}};
    // The weights go before the bias, and the bias blob exists only when the parameter text has
    // 5=1; otherwise every later read would be shifted.
    l.weights.push_back({fp16_weights ? WeightBlob::TAGGED_FP16 : WeightBlob::TAGGED_FP32, weights});
    if (!bias.empty())
        l.weights.push_back({WeightBlob::RAW_FP32, bias});
    return l;
}

ModelLayer pixel_shuffle_layer(const std::string& name, const std::string& bottom, const std::string& top, int factor)
{
    return ModelLayer{"PixelShuffle", name, {bottom}, {top}, "0=" + std::to_string(factor), {}};
}

// A float parameter as ncnn reads one: the text must hold a '.' or an 'e'.
static std::string float_param(float value)
{
    char text[32];
    // Nine significant digits bring any finite float back exactly. 1.f prints as "1" and becomes
    // "1.0", while 0.5f stays "0.5".
    snprintf(text, sizeof(text), "%.9g", value);
    std::string s = text;
    if (s.find_first_of(".eE") == std::string::npos)
        s += ".0";
    return s;
}

ModelLayer split_layer(const std::string& name, const std::string& bottom, const std::vector<std::string>& tops)
{
    return ModelLayer{"Split", name, {bottom}, tops, "", {}};
}

ModelLayer concat_layer(const std::string& name, const std::vector<std::string>& bottoms, const std::string& top)
{
    return ModelLayer{"Concat", name, bottoms, {top}, "0=0", {}};
}

ModelLayer slice_layer(const std::string& name, const std::string& bottom, const std::vector<std::string>& tops,
                       const std::vector<int>& channels)
{
    std::ostringstream params;
    // An array parameter gives its length first, then its elements: channels {2, 2, 1} yield
    // "-23300=3,2,2,1 1=0".
    params << "-23300=" << channels.size();
    for (int c : channels)
        params << "," << c;
    params << " 1=0";
    return ModelLayer{"Slice", name, {bottom}, tops, params.str(), {}};
}

ModelLayer binary_op_layer(const std::string& name, const std::string& a, const std::string& b, const std::string& top, int op)
{
    return ModelLayer{"BinaryOp", name, {a, b}, {top}, "0=" + std::to_string(op), {}};
}

ModelLayer binary_op_scalar_layer(const std::string& name, const std::string& bottom, const std::string& top, int op, float scalar)
{
    // 1=1 tells ncnn to take the second operand from key 2 instead of a second blob; halving a
    // blob is "0=2 1=1 2=0.5".
    return ModelLayer{"BinaryOp", name, {bottom}, {top}, "0=" + std::to_string(op) + " 1=1 2=" + float_param(scalar), {}};
}

ModelLayer global_avg_pooling_layer(const std::string& name, const std::string& bottom, const std::string& top)
{
    return ModelLayer{"Pooling", name, {bottom}, {top}, "0=1 4=1", {}};
}

ModelLayer avg_pooling_layer(const std::string& name, const std::string& bottom, const std::string& top, int kernel, int stride)
{
    return ModelLayer{"Pooling", name, {bottom}, {top}, "0=1 1=" + std::to_string(kernel) + " 2=" + std::to_string(stride), {}};
}

ModelLayer inner_product_layer(const std::string& name, const std::string& bottom, const std::string& top,
                               int out_count, int in_count, const std::vector<float>& weights, const std::vector<float>& bias)
{
    std::ostringstream params;
    // Key 2 is the weight count, out_count times in_count, and key 1 must agree with whether a
    // bias blob follows.
    params << "0=" << out_count << " 1=" << (bias.empty() ? 0 : 1) << " 2=" << (out_count * in_count);

    ModelLayer l{"InnerProduct", name, {bottom}, {top}, params.str(), {}};
    l.weights.push_back({WeightBlob::TAGGED_FP32, weights});
    if (!bias.empty())
        l.weights.push_back({WeightBlob::RAW_FP32, bias});
    return l;
}

ModelLayer warp_layer(const std::string& name, const std::string& image, const std::string& flow, const std::string& top)
{
    // The image must be the first input and the flow the second. ncnn has no such layer built in,
    // so a net needs it registered before load_param.
    return ModelLayer{"lattix.Warp", name, {image, flow}, {top}, "", {}};
}
