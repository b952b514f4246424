#include "model_writer.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <sstream>

#include "mat.h" // ncnn::float32_to_float16

std::string model_param_text(const std::vector<ModelLayer>& layers)
{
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
    const std::string text = model_param_text(layers);
    const std::vector<unsigned char> bin = model_bin_bytes(layers);

    FILE* fp = fopen(param_path.c_str(), "wb");
    if (!fp)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), fp) == text.size();
    ok = (fclose(fp) == 0) && ok;

    FILE* fb = fopen(bin_path.c_str(), "wb");
    if (!fb)
        return false;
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
    params << "0=" << out_channels << " 1=" << kernel << " 4=" << pad << " 5=" << (bias.empty() ? 0 : 1)
           << " 6=" << (out_channels * in_channels * kernel * kernel);

    ModelLayer l{"Convolution", name, {bottom}, {top}, params.str(), {}};
    l.weights.push_back({fp16_weights ? WeightBlob::TAGGED_FP16 : WeightBlob::TAGGED_FP32, weights});
    if (!bias.empty())
        l.weights.push_back({WeightBlob::RAW_FP32, bias});
    return l;
}

ModelLayer pixel_shuffle_layer(const std::string& name, const std::string& bottom, const std::string& top, int factor)
{
    return ModelLayer{"PixelShuffle", name, {bottom}, {top}, "0=" + std::to_string(factor), {}};
}
