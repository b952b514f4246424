// Writes the example models that ship in models/ and, optionally, the example
// image the run-example script upscales.
//
//   make_example_models <models dir> [<example image .png>]
//
// bicubic-x2 and bicubic-x4 upscale by bicubic interpolation (A = -0.75): a
// 5x5 convolution makes, per colour channel, one plane per output phase whose
// weights are the bicubic kernel at that phase's offset, and PixelShuffle
// interleaves the phases. The network is linear, so it works on the 0..1
// values the engine feeds it just as on bytes.
#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "image_codec.h"
#include "model_writer.h"
#include "unicode.h"

static double bicubic_weight(double x)
{
    const double A = -0.75;
    x = fabs(x);
    if (x < 1.0)
        return ((A + 2.0) * x - (A + 3.0)) * x * x + 1.0;
    if (x < 2.0)
        return ((A * x - 5.0 * A) * x + 8.0 * A) * x - 4.0 * A;
    return 0.0;
}

// Weights of the 5 taps (offsets -2..2) for output phase p of scale s: the
// phase's pixel centre lies (p + 0.5) / s - 0.5 input pixels from the centre
// of the input pixel it belongs to.
static std::vector<double> phase_taps(int s, int p)
{
    const double offset = (p + 0.5) / s - 0.5;
    std::vector<double> taps(5);
    for (int k = 0; k < 5; k++)
        taps[k] = bicubic_weight((k - 2) - offset);
    return taps;
}

static bool write_bicubic_model(const std::string& dir, int s)
{
    const int phases = s * s;
    const int outch = 3 * phases;
    std::vector<float> weights((size_t)outch * 3 * 25, 0.f);
    for (int c = 0; c < 3; c++)
    {
        for (int i = 0; i < s; i++)
        {
            const std::vector<double> wy = phase_taps(s, i);
            for (int j = 0; j < s; j++)
            {
                const std::vector<double> wx = phase_taps(s, j);
                // PixelShuffle puts channel c*s*s + i*s + j at row phase i, column phase j
                const int oc = c * phases + i * s + j;
                float* w = &weights[((size_t)oc * 3 + c) * 25];
                for (int ky = 0; ky < 5; ky++)
                    for (int kx = 0; kx < 5; kx++)
                        w[ky * 5 + kx] = (float)(wy[ky] * wx[kx]);
            }
        }
    }

    const std::string name = dir + "/bicubic-x" + std::to_string(s);
    std::vector<ModelLayer> layers;
    layers.push_back(input_layer("data"));
    layers.push_back(convolution_layer("conv0", "data", "phases", outch, 3, 5, 2, weights, std::vector<float>()));
    layers.push_back(pixel_shuffle_layer("shuffle", "phases", "output", s));
    return write_model(layers, name + ".param", name + ".bin");
}

// Soft colour gradients with a few hard-edged shapes, so both smooth areas and
// edges show in the result.
static bool write_example_image(const std::string& path)
{
    const int w = 96, h = 64;
    std::vector<unsigned char> px((size_t)w * h * 3);
    for (int y = 0; y < h; y++)
    {
        for (int x = 0; x < w; x++)
        {
            unsigned char* p = &px[((size_t)y * w + x) * 3];
            p[0] = (unsigned char)(60 + 150 * y / h);          // B
            p[1] = (unsigned char)(40 + 120 * x / w);          // G
            p[2] = (unsigned char)(200 - 100 * (x + y) / (w + h)); // R

            const int dx = x - 30, dy = y - 32;
            if (dx * dx + dy * dy < 16 * 16)
            {
                p[0] = 30;
                p[1] = 200;
                p[2] = 250;
            }
            if (x >= 58 && x < 84 && y >= 14 && y < 50 && ((x / 4 + y / 4) % 2 == 0))
            {
                p[0] = p[1] = p[2] = 20;
            }
        }
    }
    return wic_encode_image(wide_from_bytes(path), w, h, 3, px.data()) == 1;
}

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        fprintf(stderr, "usage: make_example_models <models dir> [<example image .png>]\n");
        return 1;
    }

    const std::string dir = argv[1];
    for (int s : {2, 4})
    {
        if (!write_bicubic_model(dir, s))
        {
            fprintf(stderr, "cannot write %s/bicubic-x%d\n", dir.c_str(), s);
            return 1;
        }
    }

    if (argc > 2 && !write_example_image(argv[2]))
    {
        fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
