/*
 * Makes the scratch data the tests feed to the program and works out on the CPU what should come
 * back. A pattern computed from coordinates and a seed goes out as PNG, WebP or raw bytes, and
 * upscale_nearest repeats its pixels the way the model of write_nearest_model does. Pixels stay in
 * packed rows, so every index is (y * w + x) * c. Failures come back as false, an empty string or
 * an empty image.
 */
#include "fixtures.h"

#include <dirent.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

#include <webp/encode.h>

#include "decode_image.h"
#include "image_codec.h"
#include "model_writer.h"
#include "unicode.h"

std::string make_temp_dir(const std::string& tag)
{
    std::string templ = "/tmp/orvex-test-" + tag + "-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    char* p = mkdtemp(&templ[0]);
    return p ? std::string(p) : std::string();
}

static int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    // A nonzero result stops the walk, leaving the remaining entries in place.
    return remove(path);
}

void remove_tree(const std::string& dir)
{
    // FTW_DEPTH visits contents before their directory, since remove fails on a directory that is
    // not empty. FTW_PHYS keeps the walk from following symbolic links out of the tree.
    if (!dir.empty())
        nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void write_nearest_model(const std::string& dir, const std::string& name, int scale)
{
    const int ss = scale * scale;
    std::vector<float> weights(3 * ss * 3, 0.f);
    // Each output has three input weights. For scale 2, outputs 4 to 7 copy channel 1 through
    // indices 13, 16, 19 and 22.
    for (int p = 0; p < 3; p++)
        for (int k = 0; k < ss; k++)
            weights[(p * ss + k) * 3 + p] = 1.f;
    std::vector<float> bias(3 * ss, 0.f);

    std::vector<ModelLayer> layers;
    layers.push_back(input_layer("data"));
    layers.push_back(convolution_layer("conv0", "data", "c0", 3 * ss, 3, 1, 0, weights, bias));
    layers.push_back(pixel_shuffle_layer("ps", "c0", "output", scale));
    write_model(layers, dir + "/" + name + ".param", dir + "/" + name + ".bin");
}

Image make_pattern(int w, int h, int c, int seed, int alpha)
{
    Image img;
    img.w = w;
    img.h = h;
    img.c = c;
    img.px.resize((size_t)w * h * c);
    for (int y = 0; y < h; y++)
    {
        for (int x = 0; x < w; x++)
        {
            unsigned char* p = &img.px[((size_t)y * w + x) * c];
            // The casts wrap modulo 256: x 10, y 5, seed 20 gives 305, stored as 49.
            p[0] = (unsigned char)(x * 7 + y * 3 + seed * 11);
            p[1] = (unsigned char)(x * 13 + y * 29 + seed * 5);
            p[2] = (unsigned char)((x ^ y) * 17 + seed * 3);
            if (c == 4)
                p[3] = (unsigned char)alpha;
        }
    }
    return img;
}

Image upscale_nearest(const Image& in, int scale)
{
    Image out;
    out.w = in.w * scale;
    out.h = in.h * scale;
    out.c = in.c;
    out.px.resize((size_t)out.w * out.h * out.c);
    // Integer division picks the source: at scale 2, output pixel (5, 3) reads input pixel (2, 1).
    for (int y = 0; y < out.h; y++)
        for (int x = 0; x < out.w; x++)
            for (int k = 0; k < in.c; k++)
                out.px[((size_t)y * out.w + x) * out.c + k] = in.px[((size_t)(y / scale) * in.w + x / scale) * in.c + k];
    return out;
}

std::string frame_bytes(const Image& img)
{
    return std::string(img.px.begin(), img.px.end());
}

bool write_png(const std::string& path, const Image& img)
{
    return wic_encode_image(wide_from_bytes(path), img.w, img.h, img.c, img.px.data()) == 1;
}

bool write_webp(const std::string& path, const Image& img)
{
    uint8_t* out = 0;
    size_t size = img.c == 4 ? WebPEncodeLosslessBGRA(img.px.data(), img.w, img.h, img.w * 4, &out)
                             : WebPEncodeLosslessBGR(img.px.data(), img.w, img.h, img.w * 3, &out);
    write_file(path, std::string((const char*)out, size));
    // libwebp allocated the buffer, so it is released with its own function, after the bytes are
    // written.
    WebPFree(out);
    return size > 0;
}

Image read_image(const std::string& path)
{
    Image img;
    unsigned char* px = decode_image_file(wide_from_bytes(path), &img.w, &img.h, &img.c);
    if (!px)
        return Image();
    img.px.assign(px, px + (size_t)img.w * img.h * img.c);
    free(px);
    return img;
}

bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void write_file(const std::string& path, const std::string& data)
{
    FILE* fp = fopen(path.c_str(), "wb");
    if (!fp)
        return;
    fwrite(data.data(), 1, data.size(), fp);
    fclose(fp);
}

std::vector<std::string> list_files(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d))
    {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(d);
    // readdir promises no order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}
