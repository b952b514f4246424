// What a file's headers tell before it is read, and the memory figures set
// aside for decoding and encoding against what the codecs really allocate,
// for every kind of file the decoders treat differently.
#include <gtest/gtest.h>

#include <stdio.h>
#include <ctype.h>
#include <math.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "decode_image.h"
#include "encode_image.h"
#include "heap_meter.h"
#include "image_variants.h"
#include "scratch_dir.h"
#include "unicode.h"

struct Size
{
    int width;
    int height;
};

// failures name the case, not its bytes
void PrintTo(const ImageVariant& v, std::ostream* os)
{
    *os << v.name;
}

void PrintTo(const EncodeVariant& v, std::ostream* os)
{
    *os << v.name;
}

void PrintTo(const Size& s, std::ostream* os)
{
    *os << s.width << " x " << s.height;
}

namespace {

// small pictures show the fixed part of a figure, wide and larger ones the
// part by row and by pixel
const Size sizes[] = {{1, 1}, {37, 5}, {2000, 3}, {701, 431}};

std::string size_name(const Size& s)
{
    return std::to_string(s.width) + "x" + std::to_string(s.height);
}

std::string variant_name(const char* name)
{
    std::string out;
    for (const char* p = name; *p; p++)
        out += isalnum((unsigned char)*p) ? *p : '_';
    return out;
}

class CodecMemory : public ::testing::TestWithParam<std::tuple<ImageVariant, Size>>
{
protected:
    ScratchDir dir;
};

// The headers of the file on disk are those of the whole file in memory,
// they declare the picture the decoder makes, and decoding takes no more
// than its figure; below the figure it is refused.
TEST_P(CodecMemory, DecodingStaysWithinItsFigure)
{
    const ImageVariant& variant = std::get<0>(GetParam());
    const Size size = std::get<1>(GetParam());
    const Bytes file = variant.make(size.width, size.height);
    ASSERT_FALSE(file.empty());
    dir.write("in", file);
    const std::wstring path = dir.wide("in");

    ImageFileInfo info;
    inspect_image_file(path, &info);
    ASSERT_TRUE(info.known);
    EXPECT_EQ(info.length, file.size());
    EXPECT_TRUE(info.headers == read_image_headers(file.data(), file.size()));

    const size_t before = heap_bytes_in_use();
    heap_reset_peak();
    int w = 0, h = 0, c = 0;
    unsigned char* pixels = decode_image_file(path, &w, &h, &c, false, MAX_INPUT_FILE_BYTES, decoding_bytes(info));
    const size_t peak = heap_peak_bytes() - before;
    ASSERT_NE(pixels, nullptr);
    free(pixels);

    EXPECT_EQ(w, size.width);
    EXPECT_EQ(h, size.height);
    const ImageHeader& declared = info.headers.webp.format != IMAGE_FORMAT_NONE ? info.headers.webp : info.headers.other;
    EXPECT_EQ(declared.width, (uint32_t)size.width);
    EXPECT_EQ(declared.height, (uint32_t)size.height);

    if (heap_meter_available())
    {
        EXPECT_LE((double)peak, decoding_bytes(info)) << "the decoder took " << peak << " bytes";
    }

    // one byte short of the figure, nothing is decoded
    EXPECT_EQ(decode_image_file(path, &w, &h, &c, false, MAX_INPUT_FILE_BYTES, decoding_bytes(info) - 1), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Variants, CodecMemory,
                         ::testing::Combine(::testing::ValuesIn(image_variants()), ::testing::ValuesIn(sizes)),
                         [](const ::testing::TestParamInfo<CodecMemory::ParamType>& info) {
                             return variant_name(std::get<0>(info.param).name) + "_"
                                    + size_name(std::get<1>(info.param));
                         });

class EncoderMemory : public ::testing::TestWithParam<std::tuple<EncodeVariant, Size>>
{
protected:
    ScratchDir dir;
};

TEST_P(EncoderMemory, EncodingStaysWithinItsFigure)
{
    if (!heap_meter_available())
        GTEST_SKIP() << "the heap meter is not built into sanitizer builds";
    const EncodeVariant& variant = std::get<0>(GetParam());
    const Size size = std::get<1>(GetParam());
    const Bytes pixels = variant.pixels(size.width, size.height);
    const std::wstring ext = wide_from_bytes(variant.ext);
    const std::wstring path = dir.wide(std::string("out.") + variant.ext);

    const size_t before = heap_bytes_in_use();
    heap_reset_peak();
    ASSERT_EQ(encode_image_file(path, ext, size.width, size.height, 3, pixels.data(), variant.quality), 1);
    const size_t peak = heap_peak_bytes() - before;
    EXPECT_LE((double)peak, encoding_bytes(ext, size.width, size.height)) << "the encoder took " << peak << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Variants, EncoderMemory,
                         ::testing::Combine(::testing::ValuesIn(encode_variants()), ::testing::ValuesIn(sizes)),
                         [](const ::testing::TestParamInfo<EncoderMemory::ParamType>& info) {
                             return variant_name(std::get<0>(info.param).name) + "_"
                                    + size_name(std::get<1>(info.param));
                         });

// What cannot be read ahead is not known: a pipe (opening it would take its
// writer away from the read that follows), a file that is not there.
TEST(ImageFileInfo, OnlyARegularFileIsKnown)
{
    ScratchDir dir;
    const std::string fifo = dir.path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, dir.path("missing.png"), dir.root})
    {
        ImageFileInfo info;
        inspect_image_file(wide_from_bytes(path), &info);
        EXPECT_FALSE(info.known) << path;
        EXPECT_EQ(decoding_bytes(info), HUGE_VAL) << path;
    }
}

// Headers that say nothing of a picture: nothing is decoded by their size.
TEST(ImageFileInfo, HeadersOfFilesThatDoNotDecode)
{
    const struct
    {
        const char* name;
        Bytes bytes;
        ImageFormat format;
    } cases[] = {
        {"empty", {}, IMAGE_FORMAT_NONE},
        {"text", {'h', 'e', 'l', 'l', 'o'}, IMAGE_FORMAT_NONE},
        {"png signature only", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, IMAGE_FORMAT_PNG},
        {"jpeg without a frame", {0xff, 0xd8, 0xff, 0xd9}, IMAGE_FORMAT_JPEG},
        {"gif cut short", {'G', 'I', 'F', '8', '9', 'a', 5}, IMAGE_FORMAT_GIF},
    };
    for (const auto& c : cases)
    {
        const ImageHeaders headers = read_image_headers(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(headers.webp.format, IMAGE_FORMAT_NONE) << c.name;
        EXPECT_EQ(headers.other.format, c.format) << c.name;
        EXPECT_EQ(headers.other.width * headers.other.height, 0u) << c.name;
        EXPECT_LT(decoding_bytes(c.bytes.size(), headers), 2.0 * (1 << 20)) << c.name;
    }
}

// A header is believed as the decoders believe it: a few bytes that declare
// a huge picture take the figure of that picture.
TEST(ImageFileInfo, AFewBytesDeclaringAHugePicture)
{
    const Bytes png = make_png_header_only(50000, 40000);
    const ImageHeaders headers = read_image_headers(png.data(), png.size());
    EXPECT_EQ(headers.other.format, IMAGE_FORMAT_PNG);
    EXPECT_EQ(headers.other.width, 50000u);
    EXPECT_EQ(headers.other.height, 40000u);
    EXPECT_GE(decoding_bytes(png.size(), headers), 3.0 * 50000 * 40000);
}

} // namespace
