/*
 * Builds picture files in a scratch directory, runs them through the decoders and encoders, and
 * compares the bytes that come back with expectations worked out in the tests themselves. Fixture
 * bytes mostly pass through decode_bytes, which writes a file, and decode, which copies the
 * decoder's buffer into a Decoded; a few tests call the decoders on memory instead. Decoded pixels
 * are expected blue first, with three channels unless an alpha channel is both declared by the
 * file and asked for. Lossless formats are mostly compared exactly, JPEG within a small tolerance.
 * The later tests cover damaged input, failed writes, unusual file names and threads working at
 * once.
 */
#include <math.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include "image_codec.h"
#include "paths.h"
#include "image_decoders.h"
#include "image_fixtures.h"
#include "replace_file.h"
#include "scratch_dir.h"
#include "unicode.h"

// Holds one decoding with its own copy of the pixels, so tests can return early from an assertion
// without leaking the decoder's buffer. When ok is false, pixels is empty and the other members
// mean nothing.
struct Decoded
{
    bool ok = false;
    int width = 0;
    int height = 0;
    int channels = 0;
    Bytes pixels;
};

// The decoder writes the size straight into the result's members, and a null return is what marks
// failure. The buffer it hands over belongs to this function and is released with free once
// copied.
static Decoded decode(const std::wstring& path, bool keep_alpha)
{
    Decoded d;
    unsigned char* pixels = wic_decode_image(path, keep_alpha, &d.width, &d.height, &d.channels);
    if (pixels)
    {
        d.ok = true;
        // Copies as many bytes as the reported size claims, so a decoder that returns a shorter
        // buffer is read past its end here, which a sanitizer build reports. The cast comes first
        // so that the whole product is computed in size_t rather than int.
        d.pixels.assign(pixels, pixels + (size_t)d.width * d.height * d.channels);
        free(pixels);
    }
    return d;
}

// Takes the path a real picture takes, through a file on disk. Loops call it again and again with
// one name, so each write has to replace what the previous round left.
static Decoded decode_bytes(const ScratchDir& scratch, const std::string& name, const Bytes& bytes, bool keep_alpha)
{
    scratch.write(name, bytes);
    return decode(scratch.wide(name), keep_alpha);
}

// A file that cannot be opened gives the same empty result as an empty file. Callers compare with
// non-empty content, so a missing file still fails their test.
static Bytes read_all(const std::string& path)
{
    Bytes bytes;
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp)
        return bytes;
    unsigned char buf[4096];
    size_t n;
    // Appends just the n bytes read, since the last block is usually shorter than the buffer. The
    // loop ends on a count of zero, which fread returns at the end of the file and on an error
    // alike.
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    fclose(fp);
    return bytes;
}

// Keeps the channels of each pixel listed in order, e.g. {2, 1, 0} turns RGB
// into BGR, {0, 0, 0} widens grey.
static Bytes reorder(const Bytes& in, int in_channels, const std::vector<int>& order)
{
    Bytes out;
    // The input must hold whole pixels, or the last step would index past its end. With four
    // channels and the order {2, 1, 0}, the bytes {1, 2, 3, 4} become {3, 2, 1}: what the order
    // does not list is dropped.
    for (size_t i = 0; i < in.size(); i += in_channels)
        for (int k : order)
            out.push_back(in[i + k]);
    return out;
}

// Finds the largest difference between two bytes at the same place, for pictures that went through
// a lossy codec.
static int max_difference(const Bytes& a, const Bytes& b)
{
    // Two bytes differ by 255 at most, so starting at 256 for unequal sizes puts a picture of the
    // wrong size above whatever tolerance a test allows.
    int worst = a.size() == b.size() ? 0 : 256;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        worst = std::max(worst, abs((int)a[i] - (int)b[i]));
    return worst;
}

// PNG encoding, checked with libpng's own reader

static Bytes read_png_as_rgba(const std::string& path, int* width, int* height, int* color_type)
{
    png_image image;
    // libpng's simplified interface wants the structure zeroed and its version set before the
    // first call. A failed begin or finish releases what libpng holds, so the early returns need
    // no cleanup.
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return Bytes();
    *color_type = (image.format & PNG_FORMAT_FLAG_ALPHA) ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    // Until now the format described the file, which is why the colour type had to be taken from
    // it first. Setting it asks libpng to convert, and a file without alpha then gets 255 in the
    // fourth byte.
    image.format = PNG_FORMAT_RGBA;
    // The size follows from the format just set, so it cannot be computed earlier: 37 x 23 pixels
    // of four bytes take 3404. The row stride of 0 passed below means rows packed without gaps.
    Bytes rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, NULL, rgba.data(), 0, NULL))
        return Bytes();
    *width = image.width;
    *height = image.height;
    return rgba;
}

// The parameter is the number of channels handed to the encoder, 3 or 4.
class PngRoundTrip : public testing::TestWithParam<int>
{
};

// Checks the encoder against libpng first and the decoder afterwards. If both swapped red and blue
// in the same way, a round trip through the two of them alone would not show it.
TEST_P(PngRoundTrip, WritesLosslessPngInTheFilesOwnOrderAndReadsItBack)
{
    const int channels = GetParam();
    // An odd width gives rows of 111 bytes for three channels, not a multiple of four, so a stride
    // rounded up somewhere would shift the rows after the first.
    const int w = 37, h = 23;
    ScratchDir scratch;
    const Bytes bgrx = test_pixels(w, h, channels);
    ASSERT_EQ(wic_encode_image(scratch.wide("out.png"), w, h, channels, bgrx.data()), 1);

    int fw = 0, fh = 0, color_type = -1;
    const Bytes rgba = read_png_as_rgba(scratch.path("out.png"), &fw, &fh, &color_type);
    ASSERT_FALSE(rgba.empty());
    EXPECT_EQ(fw, w);
    EXPECT_EQ(fh, h);
    EXPECT_EQ(color_type, channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
    // libpng gives red first while the encoder was given blue first. For three channels the list
    // also leaves out the alpha byte libpng filled in, so the comparison below covers just what
    // was written.
    const std::vector<int> as_bgrx = channels == 4 ? std::vector<int>{2, 1, 0, 3} : std::vector<int>{2, 1, 0};
    EXPECT_EQ(reorder(rgba, 4, as_bgrx), bgrx);

    const Decoded with_alpha = decode(scratch.wide("out.png"), true);
    ASSERT_TRUE(with_alpha.ok);
    EXPECT_EQ(with_alpha.width, w);
    EXPECT_EQ(with_alpha.height, h);
    EXPECT_EQ(with_alpha.channels, channels);
    EXPECT_EQ(with_alpha.pixels, bgrx);

    // Without keep_alpha the alpha byte is dropped and not blended in: the colours must equal the
    // first three bytes of each source pixel exactly, whatever the alpha was.
    const Decoded without_alpha = decode(scratch.wide("out.png"), false);
    ASSERT_TRUE(without_alpha.ok);
    EXPECT_EQ(without_alpha.channels, 3);
    EXPECT_EQ(without_alpha.pixels, reorder(bgrx, channels, {0, 1, 2}));
}

INSTANTIATE_TEST_SUITE_P(Codec, PngRoundTrip, testing::Values(3, 4),
                         [](const testing::TestParamInfo<int>& info) { return info.param == 4 ? std::string("BGRA") : std::string("BGR"); });

// Covers the smallest shapes: a single pixel, a single column, a single row, and rows of 381
// bytes. The four conditions are joined with d.ok first, and the size in the message tells which
// shape failed.
TEST(PngEncode, OnePixelAndOneRowImages)
{
    ScratchDir scratch;
    const int sizes[][2] = {{1, 1}, {1, 7}, {13, 1}, {127, 3}};
    for (const auto& size : sizes)
    {
        const Bytes bgr = test_pixels(size[0], size[1], 3, 5);
        ASSERT_EQ(wic_encode_image(scratch.wide("small.png"), size[0], size[1], 3, bgr.data()), 1);
        const Decoded d = decode(scratch.wide("small.png"), true);
        EXPECT_TRUE(d.ok && d.width == size[0] && d.height == size[1] && d.pixels == bgr) << size[0] << "x" << size[1];
    }
}

// PNG decoding of every pixel format, files written by libpng itself

struct PngFormatCase
{
    const char* name;
    int color_type;
    int bit_depth;
    bool interlaced;
    // Matters for 8-bit RGBA alone in the cases below; for the other types the result has three
    // channels even when this is set.
    bool keep_alpha;
    // 3 or 4. It is 4 just for 8-bit RGBA with keep_alpha set; 16-bit RGBA, grey with alpha and
    // palette transparency all come out as 3.
    int expected_channels;
};

// Makes the raw rows as the PNG stores them, packed below 8 bits and two bytes a sample at 16.
// make_png and expected_bgr are both given these same bytes.
static Bytes samples_for(const PngFormatCase& c, int w, int h)
{
    const int per_pixel = png_channels(c.color_type);
    // Rounds each row up to whole bytes, since a PNG row starts on a byte. At 19 pixels of 1 bit
    // this is (19 + 7) / 8 = 3 bytes, with the last 5 bits unused.
    const size_t rowbytes = ((size_t)w * per_pixel * c.bit_depth + 7) / 8;
    // Asks for a one-channel picture as wide as a row has bytes, so the samples are filled
    // whatever their depth.
    Bytes samples = test_pixels((int)rowbytes, h, 1, 77);
    if (c.color_type == PNG_COLOR_TYPE_PALETTE)
        for (unsigned char& s : samples)
            s %= 6; // palette of 6 entries, 8-bit indices
    return samples;
}

// What the file's samples should decode to, computed from the samples alone.
static Bytes expected_bgr(const PngFormatCase& c, int w, int h, const Bytes& samples, const Bytes& palette)
{
    Bytes out;
    const int per_pixel = png_channels(c.color_type);
    // Must be the same formula as in samples_for, as it is the stride by which the rows are found
    // again.
    const size_t rowbytes = ((size_t)w * per_pixel * c.bit_depth + 7) / 8;
    for (int y = 0; y < h; y++)
    {
        for (int x = 0; x < w; x++)
        {
            int v[4];
            for (int k = 0; k < per_pixel; k++)
            {
                // Counts samples from the start of the row, not bytes; each branch below turns it
                // into a byte position for its own depth.
                const size_t index = (size_t)x * per_pixel + k;
                const unsigned char* row = &samples[y * rowbytes];
                if (c.bit_depth == 16)
                {
                    // PNG stores 16-bit samples high byte first.
                    const int v16 = row[index * 2] << 8 | row[index * 2 + 1];
                    // 65535 / 255 is 257, so this divides by 257 and rounds to the nearest in
                    // integers. 32768 gives (65536 + 257) / 514 = 128, and 65535 gives 255.
                    v[k] = (2 * v16 + 257) / 514; // nearest of v16 * 255 / 65535
                }
                else if (c.bit_depth == 8)
                {
                    v[k] = row[index];
                }
                else
                {
                    // The leftmost pixel sits in the highest bits of a byte. At 2 bits, sample 5
                    // is the second of the four in byte 1, so the shift is 8 - 2 * 2 = 4 and the
                    // mask is 3.
                    const int per_byte = 8 / c.bit_depth;
                    const int shift = 8 - c.bit_depth * (int)(index % per_byte + 1);
                    const int raw = (row[index / per_byte] >> shift) & ((1 << c.bit_depth) - 1);
                    // Stretches the sample over the whole range, so 2 of 3 becomes 170. The
                    // division is exact, as 255 is a multiple of 1, 3 and 15, the maxima at 1, 2
                    // and 4 bits. Palette cases are 8 bits deep here, so their indices never pass
                    // through this.
                    v[k] = raw * 255 / ((1 << c.bit_depth) - 1);
                }
            }
            if (c.color_type == PNG_COLOR_TYPE_PALETTE)
                out.insert(out.end(), {palette[v[0] * 3 + 2], palette[v[0] * 3 + 1], palette[v[0] * 3]});
            else if (per_pixel <= 2)
                out.insert(out.end(), {(unsigned char)v[0], (unsigned char)v[0], (unsigned char)v[0]});
            else
                out.insert(out.end(), {(unsigned char)v[2], (unsigned char)v[1], (unsigned char)v[0]});
            // Reads v[3], which is filled just for pixels of four samples, so a case may expect 4
            // channels only with an RGBA colour type.
            if (c.expected_channels == 4)
                out.push_back((unsigned char)v[3]);
        }
    }
    return out;
}

// GoogleTest finds this by the argument's type when it prints a parameter; without it a failure
// would dump the bytes of the struct.
static void PrintTo(const PngFormatCase& c, std::ostream* os)
{
    *os << c.name;
}

class PngFormats : public testing::TestWithParam<PngFormatCase>
{
};

// Writes one small picture in each PNG format and expects blue-first pixels computed from its
// samples alone. The interlaced cases share the expectation of the plain ones, because interlacing
// changes the order in the file and not the picture.
TEST_P(PngFormats, FollowTheChannelRule)
{
    const PngFormatCase& c = GetParam();
    const int w = 19, h = 11;
    PngSpec spec = {w, h, c.color_type, c.bit_depth, c.interlaced, samples_for(c, w, h), {}, {}};
    if (c.color_type == PNG_COLOR_TYPE_PALETTE)
    {
        // Six entries of red, green and blue, the number samples_for reduces its indices to. An
        // entry added or removed here needs the same change there.
        spec.palette = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 200, 100, 50, 7, 8, 9};
        spec.transparency = {0, 128, 255, 0, 64, 255}; // must not turn into alpha
    }

    ScratchDir scratch;
    const Decoded d = decode_bytes(scratch, "in.png", make_png(spec), c.keep_alpha);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    EXPECT_EQ(d.channels, c.expected_channels);
    EXPECT_EQ(d.pixels, expected_bgr(c, w, h, spec.samples, spec.palette));
}

// For the types that carry alpha but must come out with three channels, keep_alpha is set, so that
// the decoder drops the alpha by its own rule and not because it was asked to.
INSTANTIATE_TEST_SUITE_P(Codec, PngFormats, testing::Values(
    PngFormatCase{"rgba8_keep", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, true, 4},
    PngFormatCase{"rgba8_drop", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, 3},
    PngFormatCase{"rgba8_interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, true, true, 4},
    PngFormatCase{"rgb8", PNG_COLOR_TYPE_RGB, 8, false, true, 3},
    PngFormatCase{"rgb8_interlaced", PNG_COLOR_TYPE_RGB, 8, true, true, 3},
    PngFormatCase{"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, true, 3},
    PngFormatCase{"rgb16", PNG_COLOR_TYPE_RGB, 16, false, true, 3},
    PngFormatCase{"grey8", PNG_COLOR_TYPE_GRAY, 8, false, true, 3},
    PngFormatCase{"grey1", PNG_COLOR_TYPE_GRAY, 1, false, true, 3},
    PngFormatCase{"grey2", PNG_COLOR_TYPE_GRAY, 2, false, true, 3},
    PngFormatCase{"grey4", PNG_COLOR_TYPE_GRAY, 4, false, true, 3},
    PngFormatCase{"grey16", PNG_COLOR_TYPE_GRAY, 16, false, true, 3},
    PngFormatCase{"grey_alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, true, 3},
    PngFormatCase{"grey_alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, true, 3},
    PngFormatCase{"palette_trns", PNG_COLOR_TYPE_PALETTE, 8, false, true, 3},
    PngFormatCase{"palette_trns_interlaced", PNG_COLOR_TYPE_PALETTE, 8, true, true, 3}),
    [](const testing::TestParamInfo<PngFormatCase>& info) { return std::string(info.param.name); });

// JPEG

static void read_jpeg_header(const std::string& path, jpeg_decompress_struct& cinfo, jpeg_error_mgr& jerr)
{
    // The error manager has to be in place before the decompressor is created, since creation can
    // already report an error. cinfo keeps a pointer to it, which is why the caller owns both and
    // must keep jerr alive until it destroys cinfo.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    FILE* fp = fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    jpeg_stdio_src(&cinfo, fp);
    jpeg_read_header(&cinfo, TRUE);
    // The source inside cinfo still refers to this file, so callers may look at what the header
    // set but must not go on to decode. Destroying cinfo is left to them.
    fclose(fp);
}

// Looks into the file for the settings the encoder chose, as pixels alone would not tell a
// slightly lower quality from rounding.
TEST(JpegEncode, TopQualityWithoutChromaSubsampling)
{
    const int w = 64, h = 48;
    ScratchDir scratch;
    const Bytes bgr = smooth_pixels(w, h);
    ASSERT_EQ(wic_encode_jpeg_image(scratch.wide("out.jpg"), w, h, 3, bgr.data()), 1);

    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    read_jpeg_header(scratch.path("out.jpg"), cinfo, jerr);
    EXPECT_EQ((int)cinfo.image_width, w);
    EXPECT_EQ((int)cinfo.image_height, h);
    ASSERT_EQ(cinfo.num_components, 3);
    for (int i = 0; i < 3; i++)
    {
        // Equal factors of 1 for the three components mean that chroma is stored at full
        // resolution; with halved chroma the first component would have 2.
        EXPECT_EQ(cinfo.comp_info[i].h_samp_factor, 1) << "component " << i;
        EXPECT_EQ(cinfo.comp_info[i].v_samp_factor, 1) << "component " << i;
        // Each component names its quantisation table by number, and components may share one. The
        // null check stops the test before the loop would read through a missing table.
        const JQUANT_TBL* table = cinfo.quant_tbl_ptrs[cinfo.comp_info[i].quant_tbl_no];
        ASSERT_NE(table, nullptr);
        for (int k = 0; k < DCTSIZE2; k++)
            ASSERT_EQ(table->quantval[k], 1) << "quality 100 quantises nothing";
    }
    jpeg_destroy_decompress(&cinfo);

    const Decoded d = decode(scratch.wide("out.jpg"), true);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.channels, 3);
    // With quantisation by 1, what remains is the rounding of the colour conversion and of the
    // transform, so a few levels are allowed.
    EXPECT_LE(max_difference(d.pixels, bgr), 3);
}

TEST(JpegEncode, KeepsColourOrder)
{
    // pure colours would come back swapped if B and R were mixed up
    ScratchDir scratch;
    // Written blue first, as the encoder takes them. The last colour has three different values,
    // so a mix-up of any two channels changes it too.
    const unsigned char colours[][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {30, 140, 220}};
    for (const auto& colour : colours)
    {
        Bytes bgr;
        // A flat 16 x 16 picture fills whole blocks, so no edges or padding add error and the
        // tolerance can stay at 2.
        for (int i = 0; i < 16 * 16; i++)
            bgr.insert(bgr.end(), colour, colour + 3);
        ASSERT_EQ(wic_encode_jpeg_image(scratch.wide("c.jpg"), 16, 16, 3, bgr.data()), 1);
        const Decoded d = decode(scratch.wide("c.jpg"), false);
        ASSERT_TRUE(d.ok);
        EXPECT_LE(max_difference(d.pixels, bgr), 2) << (int)colour[0] << "," << (int)colour[1] << "," << (int)colour[2];
    }
}

// Both pictures have to come out with three channels although their files hold one and four
// components.
TEST(JpegDecode, GreyAndCmykBecomeBgr)
{
    const int w = 16, h = 8;
    ScratchDir scratch;

    // The ramp runs from 60 to 60 + 15 * 8 = 180 and starts again every 16 pixels, which is the
    // width, so all rows are alike and the picture is gentle enough for a tolerance of 1.
    Bytes grey(w * h);
    for (size_t i = 0; i < grey.size(); i++)
        grey[i] = (unsigned char)(60 + i % 16 * 8);
    Decoded d = decode_bytes(scratch, "grey.jpg", make_jpeg(w, h, JCS_GRAYSCALE, grey), true);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.channels, 3);
    EXPECT_LE(max_difference(d.pixels, reorder(grey, 1, {0, 0, 0})), 1);

    // Adobe's inverted CMYK: 255 is no ink. C=255 M=55 Y=255 K=155 is
    // R = 255*155/255, G = 55*155/255, B = 255*155/255.
    Bytes cmyk;
    for (int i = 0; i < w * h; i++)
        cmyk.insert(cmyk.end(), {255, 55, 255, 155});
    d = decode_bytes(scratch, "cmyk.jpg", make_jpeg(w, h, JCS_CMYK, cmyk), true);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.channels, 3);
    // The expected green is 55 * 155 / 255 = 33.4, hence 33. Red and blue are equal in this
    // colour, so it checks the ink arithmetic and not the channel order.
    Bytes expected;
    for (int i = 0; i < w * h; i++)
        expected.insert(expected.end(), {155, 33, 155});
    EXPECT_LE(max_difference(d.pixels, expected), 2);
}

// Uses a smooth picture because its error stays small even where chroma is averaged over
// neighbours; noise would go far past the tolerance of 6. The odd sides leave a last column and
// row that do not fill a block.
TEST(JpegDecode, SubsampledJpegFromOtherEncoders)
{
    const int w = 33, h = 17;
    ScratchDir scratch;
    const Bytes bgr = smooth_pixels(w, h);
    // The fixture is told its input is red first, so the picture is turned round for it, while the
    // comparison below still uses the blue-first one.
    const Bytes rgb = reorder(bgr, 3, {2, 1, 0});
    const Decoded d = decode_bytes(scratch, "q90.jpg", make_jpeg(w, h, JCS_RGB, rgb, 90), true);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    EXPECT_LE(max_difference(d.pixels, bgr), 6);
}

// BMP, TGA, PNM, GIF, written byte by byte

struct StbCase
{
    const char* name;
    int bits;                 // 24 or 32 (BMP, TGA)
    bool alpha_declared;      // BMP alpha mask / TGA alpha bits
    // Gives a fourth channel only together with alpha_declared: 32 bits a pixel are not enough,
    // since the fourth byte may be filler.
    bool keep_alpha;
    int expected_channels;
};

static void PrintTo(const StbCase& c, std::ostream* os)
{
    *os << c.name;
}

class BmpAndTga : public testing::TestWithParam<StbCase>
{
};

// Runs one set of pixels through both formats. Each stores blue first, so the expected bytes are
// the input itself, less the fourth byte when three channels are due.
TEST_P(BmpAndTga, DecodeWithTheChannelRule)
{
    const StbCase& c = GetParam();
    const int w = 5, h = 3; // rows of 15 bytes need BMP padding
    const Bytes bgrx = test_pixels(w, h, c.bits / 8, 9);
    Bytes expected = c.expected_channels == 4 ? bgrx : reorder(bgrx, c.bits / 8, {0, 1, 2});

    ScratchDir scratch;
    Decoded d = decode_bytes(scratch, "in.bmp", make_bmp(w, h, c.bits, bgrx, c.alpha_declared), c.keep_alpha);
    ASSERT_TRUE(d.ok) << "BMP";
    EXPECT_EQ(d.channels, c.expected_channels) << "BMP";
    EXPECT_EQ(d.pixels, expected) << "BMP";

    // The same pixels are handed to the fixture for both row orders, and the result must not
    // differ: a decoder that ignored the order would return the rows upside down in one of the two
    // rounds.
    for (bool top_down : {false, true})
    {
        d = decode_bytes(scratch, "in.tga", make_tga(w, h, c.bits, bgrx, top_down, c.alpha_declared ? 8 : 0), c.keep_alpha);
        ASSERT_TRUE(d.ok) << "TGA";
        EXPECT_EQ(d.width, w);
        EXPECT_EQ(d.height, h);
        EXPECT_EQ(d.channels, c.expected_channels) << "TGA top_down " << top_down;
        EXPECT_EQ(d.pixels, expected) << "TGA top_down " << top_down;
    }
}

INSTANTIATE_TEST_SUITE_P(Codec, BmpAndTga, testing::Values(
    StbCase{"bits24", 24, false, true, 3},
    StbCase{"bits32_no_alpha", 32, false, true, 3},
    StbCase{"bits32_alpha_keep", 32, true, true, 4},
    StbCase{"bits32_alpha_drop", 32, true, false, 3}),
    [](const testing::TestParamInfo<StbCase>& info) { return std::string(info.param.name); });

// PNM stores red first, so the colour picture comes back reordered, while a grey sample is
// repeated three times.
TEST(PnmDecode, ColourAndGrey)
{
    const int w = 7, h = 4;
    ScratchDir scratch;
    const Bytes rgb = test_pixels(w, h, 3, 11);
    Decoded d = decode_bytes(scratch, "in.ppm", make_pnm(w, h, false, rgb), true);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.channels, 3);
    EXPECT_EQ(d.pixels, reorder(rgb, 3, {2, 1, 0}));

    const Bytes grey = test_pixels(w, h, 1, 12);
    d = decode_bytes(scratch, "in.pgm", make_pnm(w, h, true, grey), true);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.channels, 3);
    EXPECT_EQ(d.pixels, reorder(grey, 1, {0, 0, 0}));
}

struct PnmCase
{
    const char* name;
    bool grey;
    // The largest sample value the header declares. Up to 255 a sample takes one byte in the file,
    // above that two.
    int maxval;
};

static void PrintTo(const PnmCase& c, std::ostream* os)
{
    *os << c.name;
}

class PnmMaximum : public testing::TestWithParam<PnmCase>
{
};

// Every sample from 0..maximum to 0..255, to the nearest, one above the
// maximum to 255; 16-bit samples big-endian; grey widened.
TEST_P(PnmMaximum, ScalesEverySample)
{
    const PnmCase& c = GetParam();
    const int w = 24, h = 18, channels = c.grey ? 1 : 3;
    const int largest = c.maxval > 255 ? 65535 : 255; // what a sample's bytes hold
    // Two random bytes for each sample, joined below into a value up to 65535, so that large
    // maxima are covered over their range.
    const Bytes raw = test_pixels(w, h, channels * 2, 51);
    std::vector<int> samples(w * h * channels);
    for (size_t i = 0; i < samples.size(); i++)
    {
        // For a maximum of 100 the normal samples are v % 101, and those above it 101 + v % 155,
        // which ends at 255, the most a byte holds. With 255 or 65535 nothing above the maximum
        // fits, so that choice is never taken.
        const int v = raw[2 * i] << 8 | raw[2 * i + 1];
        // now and then one above the maximum, where a sample can hold it
        samples[i] = i % 11 == 5 && c.maxval < largest ? c.maxval + 1 + v % (largest - c.maxval) : v % (c.maxval + 1);
    }
    // Pins both ends of the range, which the random values might miss.
    samples[0] = 0, samples[1] = c.maxval;

    Bytes expected;
    for (size_t i = 0; i < samples.size(); i += channels)
    {
        unsigned char v[3];
        // Rounds halves upwards: 50 of a maximum of 100 is 127.5 and gives 128. The comparison
        // below is exact, so a decoder that truncates fails.
        for (int k = 0; k < channels; k++)
            v[k] = samples[i + k] > c.maxval ? 255 : (unsigned char)lround(samples[i + k] * 255.0 / c.maxval);
        if (c.grey)
            expected.insert(expected.end(), {v[0], v[0], v[0]});
        else
            expected.insert(expected.end(), {v[2], v[1], v[0]});
    }

    ScratchDir scratch;
    const Decoded d = decode_bytes(scratch, "in.pnm", make_pnm(w, h, c.grey, c.maxval, samples), true);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    EXPECT_EQ(d.channels, 3);
    EXPECT_EQ(d.pixels, expected);
}

// 256 is the smallest maximum that takes two bytes a sample, next to 255 as the largest that takes
// one. 1 stretches its two values to 0 and 255.
INSTANTIATE_TEST_SUITE_P(Codec, PnmMaximum, testing::Values(
    PnmCase{"grey255", true, 255},
    PnmCase{"rgb255", false, 255},
    PnmCase{"grey65535", true, 65535},
    PnmCase{"rgb65535", false, 65535},
    PnmCase{"grey1023", true, 1023},
    PnmCase{"rgb256", false, 256},
    PnmCase{"rgb100", false, 100},
    PnmCase{"grey1", true, 1}),
    [](const testing::TestParamInfo<PnmCase>& info) { return std::string(info.param.name); });

// A PNM's header as its decoder reads it: comments and any white space
// between the numbers, a comment also right after a number (its line end,
// LF or CR, the white space after the number), one white space byte before
// the samples.
TEST(PnmDecode, HeadersWithCommentsAndWhiteSpace)
{
    const struct
    {
        const char* name;
        std::string header;
        int width, height;
    } cases[] = {
        // here a carriage return, the line feed after it a sample
        {"white space of every kind", "P6#c\n 2\t#x y\n\r1 \v\f#\n255\r", 2, 1},
        {"a comment right after the width", "P6 7#c\n5 255\n", 7, 5},
        {"a comment right after the height, ended by CR", "P6\n7 5# five rows\r255\n", 7, 5},
        {"a comment right after the maximum", "P6 7 5 255#c\n", 7, 5},
        {"a comment ended by CR", "P5\n# made by a scanner\r8 4 255\n", 8, 4},
        {"a comment right after the maximum, ended by CR", "P5 3 2 255# x\r", 3, 2},
    };
    ScratchDir scratch;
    for (const auto& c : cases)
    {
        const bool grey = c.header[1] == '5';
        // The 2 x 1 picture gets its six samples by hand, the first being a line feed. Its header
        // ends in a carriage return, so a reader that takes the two as one line end loses a sample
        // and runs short.
        const Bytes samples = c.width == 2 ? Bytes({'\n', 2, 3, 4, 5, 6}) : test_pixels(c.width, c.height, grey ? 1 : 3, 13);
        Bytes file(c.header.begin(), c.header.end());
        file.insert(file.end(), samples.begin(), samples.end());
        const Decoded d = decode_bytes(scratch, "in.pnm", file, true);
        ASSERT_TRUE(d.ok) << c.name;
        EXPECT_EQ(d.width, c.width) << c.name;
        EXPECT_EQ(d.height, c.height) << c.name;
        EXPECT_EQ(d.pixels, grey ? reorder(samples, 1, {0, 0, 0}) : reorder(samples, 3, {2, 1, 0})) << c.name;
    }
}

// Each side may be as long as any picture's: a row of 70000 grey pixels.
TEST(PnmDecode, ASideBeyond16Bits)
{
    // 70000 does not fit 16 bits; a side kept in 16 bits would become 4464.
    const Bytes grey = test_pixels(70000, 1, 1, 14);
    ScratchDir scratch;
    const Decoded d = decode_bytes(scratch, "wide.pgm", make_pnm(70000, 1, true, grey), false);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, 70000);
    EXPECT_EQ(d.height, 1);
    EXPECT_EQ(d.pixels, reorder(grey, 1, {0, 0, 0}));
}

// Fills the stack below the caller with a pattern, so that a decoder that
// reads an array of its own it never filled reads the pattern, not zeros by
// luck.
__attribute__((noinline)) static void fill_stack_below()
{
    // Volatile keeps the compiler from dropping writes to an array that nothing reads. The frame
    // is given up on return, and the next call from the same function lays its own frames over
    // these 64 KB.
    volatile unsigned char junk[1 << 16];
    for (size_t i = 0; i < sizeof(junk); i++)
        junk[i] = 0xa5;
}

struct PaletteCase
{
    const char* name;
    int bits;
    int entries; // in the file
    // 40, or 12 for the older core header, whose palette entries take three bytes in the file
    // instead of four.
    int header_size;
};

static void PrintTo(const PaletteCase& c, std::ostream* os)
{
    *os << c.name;
}

class BmpPaletteIndices : public testing::TestWithParam<PaletteCase>
{
};

// A pixel takes its colour from the file's palette, and one whose index lies
// past it is black: never what memory held.
TEST_P(BmpPaletteIndices, TakeTheFilesColoursOrBlack)
{
    const PaletteCase& c = GetParam();
    const int w = 13, h = 5; // rows that need padding, a last half byte
    Bytes indices = test_pixels(w, h, 1, 61);
    // Keeps each index within what its bits can hold, for example 0 to 15 at 4 bits; it may still
    // lie past a shorter palette, which is the point.
    for (unsigned char& i : indices)
        i &= (1 << c.bits) - 1;
    // Fixes one index that is surely in the palette and the highest one possible. With three
    // entries at 4 bits the second is 15, past the end; with a whole palette it names the last
    // entry.
    indices[0] = 0, indices[1] = (unsigned char)((1 << c.bits) - 1);
    const Bytes palette = test_pixels(c.entries, 1, 3, 62);
    const Bytes file = make_palette_bmp(w, h, c.bits, palette, indices, c.header_size);

    Bytes expected;
    for (unsigned char i : indices)
    {
        // The palette's bytes are in the order of the output, blue first, so an entry is copied as
        // it stands.
        if (i < c.entries)
            expected.insert(expected.end(), palette.begin() + i * 3, palette.begin() + i * 3 + 3);
        else
            expected.insert(expected.end(), {0, 0, 0});
    }

    int dw = 0, dh = 0, dc = 0;
    // Has to stay directly before the decoder: another call between them could overwrite the
    // pattern. Decoding from memory also avoids going through a file first.
    fill_stack_below();
    unsigned char* pixels = wic_decode_image_buffer(file.data(), file.size(), true, &dw, &dh, &dc);
    ASSERT_NE(pixels, nullptr);
    const Bytes got(pixels, pixels + (size_t)dw * dh * dc);
    free(pixels);
    EXPECT_EQ(dw, w);
    EXPECT_EQ(dh, h);
    EXPECT_EQ(dc, 3);
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Codec, BmpPaletteIndices, testing::Values(
    PaletteCase{"bits8_one_entry", 8, 1, 40},
    PaletteCase{"bits8_whole_palette", 8, 256, 40},
    PaletteCase{"bits4_three_entries", 4, 3, 40},
    PaletteCase{"bits1_one_entry", 1, 1, 40},
    PaletteCase{"core_bits8_whole_palette", 8, 256, 12},
    PaletteCase{"core_bits8_eight_entries", 8, 8, 12},
    PaletteCase{"core_bits4_whole_palette", 4, 16, 12}),
    [](const testing::TestParamInfo<PaletteCase>& info) { return std::string(info.param.name); });

// stb_image's buffer refills may come back short at a good file's end; any
// other read that does is pixels cut off. An 8-bit grey TGA 238 pixels wide
// has its one row read as the 110 bytes left of the first refill, then 128
// bytes straight into the picture: cut in those, it is refused.
TEST(StbReads, AShortReadIntoThePictureIsCaught)
{
    const int w = 238;
    // The 18-byte header of an uncompressed grey picture, 238 x 1 at 8 bits, top row first. With
    // the 238 pixels the file is 256 bytes long.
    Bytes tga = {0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, (unsigned char)w, 0, 1, 0, 8, 0x20};
    const Bytes grey = test_pixels(w, 1, 1, 71);
    tga.insert(tga.end(), grey.begin(), grey.end());

    int dw = 0, dh = 0, dc = 0;
    // The whole file has to decode first, or the refusals below would prove nothing.
    unsigned char* pixels = decode_through_stb(tga.data(), tga.size(), 3, &dw, &dh, &dc);
    ASSERT_NE(pixels, nullptr) << "the whole file";
    EXPECT_EQ(Bytes(pixels, pixels + (size_t)dw * dh * dc), reorder(grey, 1, {0, 0, 0}));
    free(pixels);

    // 18 header bytes and 110 pixels end at byte 128, so 246, 255 and 200 cut into the direct
    // read, 255 by a single byte. At 127 the first refill is itself a byte short and nothing is
    // left for the rest.
    for (size_t cut : {(size_t)246, (size_t)255, (size_t)200, (size_t)127})
    {
        pixels = decode_through_stb(tga.data(), cut, 3, &dw, &dh, &dc);
        EXPECT_EQ(pixels, nullptr) << "cut at " << cut;
        free(pixels);
    }
}

TEST(GifDecode, FirstFrameOnly)
{
    const int w = 23, h = 9;
    Bytes palette;
    for (int i = 0; i < 128; i++)
        palette.insert(palette.end(), {(unsigned char)(i * 2), (unsigned char)(255 - i), (unsigned char)(i * 7 % 256)});
    // The second frame is one flat colour, so a decoder that returned it or drew it over the first
    // would differ almost everywhere.
    Bytes first(w * h), second(w * h, 100);
    // Steps of 13 spread the indices over the 128 entries and make neighbours differ: pixel 9 has
    // index 117, pixel 10 has 130 % 128 = 2.
    for (int i = 0; i < w * h; i++)
        first[i] = (unsigned char)(i * 13 % 128);

    ScratchDir scratch;
    const Decoded d = decode_bytes(scratch, "anim.gif", make_gif(w, h, palette, {first, second}), true);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    EXPECT_EQ(d.channels, 3);
    Bytes expected;
    for (unsigned char index : first)
        expected.insert(expected.end(), {palette[index * 3 + 2], palette[index * 3 + 1], palette[index * 3]});
    EXPECT_EQ(d.pixels, expected);
}

struct GifScreenCase
{
    const char* name;
    // An index into the palette. 0 stands apart, as the screen outside the frame is then expected
    // black and not in entry 0's colour.
    int background;
    bool interlaced;
    int transparent; // -1: none
    bool whole_screen;
};

static void PrintTo(const GifScreenCase& c, std::ostream* os)
{
    *os << c.name;
}

class GifScreen : public testing::TestWithParam<GifScreenCase>
{
};

// The screen outside the first frame has the background colour where the
// background index is above 0, black where it is 0; the frame's transparent
// pixels are black, the others their palette colours.
TEST_P(GifScreen, IsTheFirstFrameOnTheBackground)
{
    const GifScreenCase& c = GetParam();
    GifScreenSpec spec;
    spec.screen_width = 13, spec.screen_height = 15;
    spec.palette_rgb = test_pixels(128, 1, 3, 81);
    spec.background = c.background;
    // The smaller frame leaves a margin on each side of the 13 x 15 screen: 4 columns left, 3
    // right, 2 rows above and 2 below. Its 11 rows are enough for all four passes of an interlaced
    // GIF to hold some.
    spec.left = c.whole_screen ? 0 : 4, spec.top = c.whole_screen ? 0 : 2;
    spec.width = c.whole_screen ? 13 : 6, spec.height = c.whole_screen ? 15 : 11;
    spec.interlaced = c.interlaced;
    spec.transparent = c.transparent;
    spec.indices = test_pixels(spec.width, spec.height, 1, 82);
    // Plants the transparent index at every seventh pixel and keeps the others within the 128
    // entries. One of the others may equal it by chance, which does no harm, as the expectation
    // looks at the index and not at the position.
    for (size_t i = 0; i < spec.indices.size(); i++)
        spec.indices[i] = i % 7 == 3 && c.transparent >= 0 ? (unsigned char)c.transparent : spec.indices[i] & 127;

    auto bgr_of = [&](int index) {
        const unsigned char* rgb = &spec.palette_rgb[index * 3];
        return Bytes({rgb[2], rgb[1], rgb[0]});
    };
    const Bytes outside = c.background > 0 ? bgr_of(c.background) : Bytes({0, 0, 0});
    Bytes expected;
    for (int y = 0; y < spec.screen_height; y++)
    {
        for (int x = 0; x < spec.screen_width; x++)
        {
            // Position within the frame; it is negative left of or above it, hence the checks on
            // both ends.
            const int fx = x - spec.left, fy = y - spec.top;
            Bytes pixel = outside;
            if (fx >= 0 && fx < spec.width && fy >= 0 && fy < spec.height)
            {
                const int index = spec.indices[fy * spec.width + fx];
                // A transparent pixel is black and does not let the background show through. With
                // background and transparent index both 5, entry 5 colours the margin while the
                // same index inside the frame gives black.
                pixel = index == c.transparent ? Bytes({0, 0, 0}) : bgr_of(index);
            }
            expected.insert(expected.end(), pixel.begin(), pixel.end());
        }
    }

    ScratchDir scratch;
    // The result has three channels either way: transparency in a GIF never becomes an alpha
    // channel.
    for (bool keep_alpha : {false, true})
    {
        const Decoded d = decode_bytes(scratch, "in.gif", make_gif_screen(spec), keep_alpha);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.width, spec.screen_width);
        EXPECT_EQ(d.height, spec.screen_height);
        EXPECT_EQ(d.channels, 3);
        EXPECT_EQ(d.pixels, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Codec, GifScreen, testing::Values(
    GifScreenCase{"background0", 0, false, -1, false},
    GifScreenCase{"background1", 1, false, -1, false},
    GifScreenCase{"background2", 2, false, -1, false},
    GifScreenCase{"background9", 9, false, -1, false},
    GifScreenCase{"background9_interlaced", 9, true, -1, false},
    GifScreenCase{"background2_transparent", 2, false, 40, false},
    GifScreenCase{"background_transparent", 5, false, 5, false},
    GifScreenCase{"background3_whole_screen", 3, false, -1, true}),
    [](const testing::TestParamInfo<GifScreenCase>& info) { return std::string(info.param.name); });

// Every type of TGA, raw and run-length, in each of the four orders its
// descriptor can name, is the picture it holds.
TEST(TgaDecode, EveryTypeInEveryOrder)
{
    const int w = 9, h = 5;
    const struct
    {
        const char* name;
        TgaType type;
        int bits;
    } types[] = {
        {"true colour 24", TGA_TRUE_COLOUR, 24},
        {"true colour 32", TGA_TRUE_COLOUR, 32},
        {"grey", TGA_GREY, 8},
        {"colour-mapped", TGA_COLOUR_MAPPED, 8},
    };
    // 200 entries, fewer than a byte can name, so the mapped pixels are reduced to that range
    // below.
    const Bytes palette = test_pixels(200, 1, 3, 91);
    ScratchDir scratch;
    for (const auto& t : types)
    {
        const size_t pixel_size = t.bits / 8;
        Bytes pixels = test_pixels(w, h, (int)pixel_size, 92);
        if (t.type == TGA_COLOUR_MAPPED)
        {
            for (unsigned char& index : pixels)
                index %= 200;
        }
        // runs within a row and across a row's end, for the packets
        for (int x = 3; x < 7; x++)
            std::copy_n(&pixels[2 * pixel_size], pixel_size, &pixels[x * pixel_size]);
        // Copies pixel 15 over 16 to 20. The rows are 9 wide and the third starts at 18, so this
        // run of six crosses a row's end.
        for (int i = 2 * w - 2; i < 2 * w + 3; i++)
            std::copy_n(&pixels[(2 * w - 3) * pixel_size], pixel_size, &pixels[i * pixel_size]);

        // Computed once for each type, since neither packing nor order may change the picture:
        // eight files must give these same bytes.
        Bytes expected;
        for (size_t i = 0; i < pixels.size(); i += pixel_size)
        {
            const unsigned char* p = &pixels[i];
            if (t.type == TGA_COLOUR_MAPPED)
                expected.insert(expected.end(), &palette[p[0] * 3], &palette[p[0] * 3] + 3);
            else if (t.type == TGA_GREY)
                expected.insert(expected.end(), {p[0], p[0], p[0]});
            else
                expected.insert(expected.end(), p, p + pixel_size);
        }

        for (bool run_length : {false, true})
        {
            for (int origin = 0; origin < 4; origin++)
            {
                // Bit 0 of the counter picks the column order and bit 1 the row order, so the four
                // values cover each combination.
                const bool right_to_left = origin & 1, top_down = origin & 2;
                const TgaSpec spec = {w, h, t.type, t.bits, run_length, right_to_left, top_down,
                                      t.type == TGA_COLOUR_MAPPED ? palette : Bytes(), pixels};
                const Decoded d = decode_bytes(scratch, "in.tga", make_tga(spec), true);
                // Adds the combination to any failure below, including the fatal one, which would
                // otherwise not tell which of the 32 files it came from.
                SCOPED_TRACE(std::string(t.name) + (run_length ? ", run-length" : ", raw")
                             + (right_to_left ? ", right to left" : ", left to right")
                             + (top_down ? ", top down" : ", bottom up"));
                ASSERT_TRUE(d.ok);
                EXPECT_EQ(d.width, w);
                EXPECT_EQ(d.height, h);
                EXPECT_EQ(d.channels, t.bits == 32 ? 4 : 3);
                EXPECT_EQ(d.pixels, expected);
            }
        }
    }
}

// A 16-bit BMP without bit fields (a 40-byte header, its pixels at 54) is
// 5 bits a colour, blue lowest.
TEST(BmpDecode, SixteenBitsWithoutBitFields)
{
    const int w = 7, h = 3;
    const Bytes words = test_pixels(w, h, 2, 95);
    const Bytes file = make_bmp(w, h, 16, words, false);
    // Checks the fixture before the decoder: the low byte of the pixel offset and that of the
    // header size show that no masks sit between the header and the pixels.
    ASSERT_EQ(file[10], 54);
    ASSERT_EQ(file[14], 40);
    Bytes expected;
    for (size_t i = 0; i < words.size(); i += 2)
    {
        // Words are stored low byte first. Shifts of 0, 5 and 10 then give blue, green and red, so
        // 0x7c1f is full blue, no green and full red; the top bit belongs to no colour.
        const int v = words[i] | words[i + 1] << 8;
        for (int shift : {0, 5, 10})
            expected.push_back((unsigned char)lround((v >> shift & 31) * 255.0 / 31));
    }
    ScratchDir scratch;
    const Decoded d = decode_bytes(scratch, "in.bmp", file, true);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    EXPECT_EQ(d.channels, 3);
    // One level is allowed for the way 5 bits are widened to 8: repeating the high bits and
    // rounding the exact ratio do not always agree.
    EXPECT_LE(max_difference(d.pixels, expected), 1);
}

TEST(DecoderChoice, ByMagicBytes)
{
    // Strings made from a plain literal end at their first zero byte, so the BMP one is three
    // bytes long. The TGA header is full of zeros and therefore gives its length of 18. A null
    // decoder stands for input that none of the six known ones may get.
    const std::pair<std::string, image_decoder> cases[] = {
        {"\x89PNG\r\n\x1a\n....", decode_png},
        {"\xff\xd8\xff\xe0", decode_jpeg},
        {"BM\x36\x00", decode_bmp},
        {"GIF87a..", decode_gif},
        {"GIF89a..", decode_gif},
        {"P6\n1 1\n255\n", decode_pnm},
        // a PNM header whose bytes 2, 16 and 17 would read as a 32-bit TGA
        {"P6\n# 0123456789\n 8\n1 1\n255\n", decode_pnm},
        {std::string("\0\0\x02\0\0\0\0\0\0\0\0\0\x01\0\x01\0\x18\0", 18), decode_tga},
        {"RIFF....WEBPVP8 ", nullptr},
        {"\x89PNG", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases)
    {
        const image_decoder chosen = find_image_decoder((const unsigned char*)c.first.data(), c.first.size());
        ASSERT_NE(chosen, nullptr) << "never null";
        if (c.second)
        {
            EXPECT_EQ(chosen, c.second) << c.first;
        }
        else
        {
            int w, h, ch;
            // For unknown input the choice is still a function that can be called, and it returns
            // no picture. It must also differ from the known decoders, which might refuse these
            // few bytes for reasons of their own.
            EXPECT_EQ(chosen((const unsigned char*)c.first.data(), c.first.size(), true, &w, &h, &ch), nullptr) << c.first;
            for (image_decoder known : {decode_png, decode_jpeg, decode_bmp, decode_gif, decode_pnm, decode_tga})
                EXPECT_NE(chosen, known) << c.first;
        }
    }
}

// stb_image would read a file of another of its formats the way it reads
// that format, past the checks of its decoder: each takes its own alone.
TEST(DecoderChoice, EachStbDecoderReadsItsOwnFilesAlone)
{
    const int w = 6, h = 4;
    // The one palette entry and indices of 200 make a file that only the BMP decoder's palette
    // check handles: it decodes as BMP, with its pixels black.
    const Bytes bmp = make_palette_bmp(w, h, 8, {1, 2, 3}, Bytes(w * h, 200)); // indices past the palette
    const Bytes gif = make_gif(w, h, test_pixels(128, 1, 3), {Bytes(w * h, 5)});
    const Bytes tga = make_tga(w, h, 24, test_pixels(w, h, 3), false, 0);
    const struct
    {
        const char* name;
        image_decoder decoder;
        const Bytes* file;
        bool decodes;
    } cases[] = {
        {"bmp as bmp", decode_bmp, &bmp, true}, {"bmp as gif", decode_gif, &bmp, false},
        {"bmp as tga", decode_tga, &bmp, false}, {"gif as gif", decode_gif, &gif, true},
        {"gif as bmp", decode_bmp, &gif, false}, {"gif as tga", decode_tga, &gif, false},
        {"tga as tga", decode_tga, &tga, true},
    };
    // Calls the decoders directly, past the choice by magic bytes, which would otherwise never
    // hand one of them a foreign file.
    for (const auto& c : cases)
    {
        int dw = 0, dh = 0, dc = 0;
        unsigned char* pixels = c.decoder(c.file->data(), c.file->size(), false, &dw, &dh, &dc);
        EXPECT_EQ(pixels != nullptr, c.decodes) << c.name;
        free(pixels);
    }
}

// Damaged input

struct DamagedCase
{
    std::string name;
    Bytes bytes;
};

// Collects files that must decode to nothing. Most start from a good picture and change one thing,
// so that a single check is responsible for refusing each.
static std::vector<DamagedCase> damaged_files()
{
    const int w = 40, h = 30;
    const Bytes rgb = test_pixels(w, h, 3, 21);
    PngSpec spec = {w, h, PNG_COLOR_TYPE_RGB, 8, false, rgb, {}, {}};
    const Bytes png = make_png(spec);
    const Bytes jpeg = make_jpeg(w, h, JCS_RGB, rgb);
    const Bytes bmp = make_bmp(w, h, 24, rgb, false);
    const Bytes tga = make_tga(w, h, 24, rgb, false, 0);
    const Bytes ppm = make_pnm(w, h, false, rgb);
    Bytes indices(w * h);
    for (size_t i = 0; i < indices.size(); i++)
        indices[i] = (unsigned char)(i % 128);
    const Bytes gif = make_gif(w, h, Bytes(), {indices});

    std::vector<DamagedCase> cases;
    const std::pair<const char*, const Bytes*> formats[] = {
        {"png", &png}, {"jpeg", &jpeg}, {"bmp", &bmp}, {"tga", &tga}, {"ppm", &ppm}, {"gif", &gif}};
    for (const auto& f : formats)
    {
        // Cuts in the middle of the pixels, near their end, shortly after the start and inside the
        // first header fields. The 9/10 cut matters most: nearly all of the picture is there, and
        // a lenient decoder would return it with the rest made up.
        for (size_t keep : {f.second->size() / 2, f.second->size() * 9 / 10, (size_t)20, (size_t)8})
            cases.push_back({std::string(f.first) + " cut at " + std::to_string(keep), Bytes(f.second->begin(), f.second->begin() + keep)});
    }

    Bytes png_bad_crc = png;
    // The pixels hardly compress, so the middle of the file lies within the image data. Changing
    // one byte leaves the chunk's length intact but not its checksum.
    png_bad_crc[png.size() / 2] ^= 0x5a;
    cases.push_back({"png with a damaged IDAT", png_bad_crc});
    Bytes jpeg_no_height = jpeg;
    // Looks for the frame marker byte by byte from just after the two-byte start marker. Height is
    // at 5 and 6 past it, width at 7 and 8, and the loop's bound keeps those bytes inside the
    // file.
    for (size_t i = 2; i + 6 < jpeg_no_height.size(); i++)
    {
        if (jpeg_no_height[i] == 0xff && jpeg_no_height[i + 1] == 0xc0) // SOF0: length, precision, height
        {
            jpeg_no_height[i + 5] = jpeg_no_height[i + 6] = 0;
            break;
        }
    }
    cases.push_back({"jpeg of height 0", jpeg_no_height});
    Bytes jpeg_huge = jpeg;
    for (size_t i = 2; i + 8 < jpeg_huge.size(); i++)
    {
        if (jpeg_huge[i] == 0xff && jpeg_huge[i + 1] == 0xc0) // SOF0: height and width of 65000
        {
            // 0xfde8 is 65000. Each side fits the 16 bits JPEG gives it, yet the product is over
            // four thousand million pixels, so the refusal has to come from the size check.
            jpeg_huge[i + 5] = jpeg_huge[i + 7] = 0xfd;
            jpeg_huge[i + 6] = jpeg_huge[i + 8] = 0xe8;
            break;
        }
    }
    cases.push_back({"jpeg claiming 65000 x 65000 pixels", jpeg_huge});
    Bytes jpeg_noise = jpeg;
    // 512 bytes written over the scan from its middle on. The headers stay good, so the damage
    // appears only once rows are being decoded.
    const Bytes noise = test_pixels(64, 8, 1, 5);
    for (size_t i = 0; i < noise.size(); i++)
        jpeg_noise[jpeg.size() / 2 + i] = noise[i];
    cases.push_back({"jpeg with noise in its scan", jpeg_noise});
    cases.push_back({"empty file", Bytes()});
    cases.push_back({"text", Bytes({'h', 'e', 'l', 'l', 'o', '\n'})});
    cases.push_back({"noise", test_pixels(64, 64, 1, 99)});
    cases.push_back({"png signature only", Bytes(png.begin(), png.begin() + 8)});
    cases.push_back({"png of 2^31 x 2^31 pixels", make_png_header_only(0x7fffffff, 0x7fffffff)});
    cases.push_back({"png of 60000 x 60000 pixels", make_png_header_only(60000, 60000)});
    cases.push_back({"png of width 0", make_png_header_only(0, 10)});

    // a PNM whose maximum or side is out of range, or would wrap an int
    const std::pair<const char*, std::string> pnm_headers[] = {
        {"maximum 0", "P5 4 2 0\n"},
        {"maximum 65536", "P5 4 2 65536\n"},
        {"maximum wrapping to 255", "P6 4 2 4294967551\n"},
        {"width wrapping to 1", "P5 4294967297 1 255\n"},
        {"width 0", "P5 0 3 255\n"},
        {"negative height", "P5 4 -2 255\n"},
        {"no white space after its maximum", "P5 4 2 255x"},
        {"a comment after its maximum that the file ends", "P5 4 2 255#c"},
        {"width wrapping 64 bits to 1", "P5 18446744073709551617 1 255\n"},
        // 48 bytes are one a sample: a maximum of 256 takes two
        {"maximum 256 with one byte a sample", "P6 4 4 256\n"},
    };
    for (const auto& header : pnm_headers)
    {
        Bytes file(header.second.begin(), header.second.end());
        // Enough samples for the small pictures named above, so they are refused for their header
        // and not for missing data. The exception is the last: 4 x 4 colour pixels at two bytes a
        // sample need 96.
        file.resize(file.size() + 48, 'z');
        cases.push_back({std::string("pnm of ") + header.first, file});
    }
    // 2147483648 is one more than an int holds and turns negative if it wraps, which could pass
    // for a maximum below 256. The 118 bytes are also half of the 236 samples declared, even at
    // one byte each.
    const std::string wrapping = "P5 236 1 2147483648\n";
    Bytes pnm_wrapping(wrapping.begin(), wrapping.end());
    for (int i = 0; i < 118; i++)
        pnm_wrapping.push_back((unsigned char)(i + 1));
    cases.push_back({"pnm of a maximum wrapping an int, its samples short", pnm_wrapping});

    // palette BMPs that stb_image would read its pixels of from elsewhere
    Bytes bmp_offset_in_headers = make_palette_bmp(w, h, 8, {16, 32, 48}, Bytes(w * h, 0));
    // Byte 10 is the low byte of the pixel offset. The file header and the 40-byte header end at
    // 54, so 50 would have pixels read out of the header itself.
    bmp_offset_in_headers[10] = 50;
    cases.push_back({"bmp palette with its pixel offset inside its headers", bmp_offset_in_headers});
    Bytes bmp_core_bits1 = make_palette_bmp(w, h, 1, {0, 0, 0, 255, 255, 255}, Bytes(w * h, 1), 12);
    bmp_core_bits1.resize(bmp_core_bits1.size() + 16, 0); // room for the pixels read from there
    cases.push_back({"bmp 1-bit core header", bmp_core_bits1});
    return cases;
}

TEST(DamagedInput, DecodesToNothing)
{
    ScratchDir scratch;
    for (const DamagedCase& c : damaged_files())
    {
        // Tries both settings, since keeping or dropping alpha may take a different path through a
        // decoder.
        for (bool keep_alpha : {false, true})
        {
            const Decoded d = decode_bytes(scratch, "damaged", c.bytes, keep_alpha);
            EXPECT_FALSE(d.ok) << c.name << " decoded to " << d.width << "x" << d.height;
        }
    }
}

TEST(DamagedInput, MissingFileOrDirectoryDecodesToNothing)
{
    ScratchDir scratch;
    scratch.mkdir("dir");
    EXPECT_FALSE(decode(scratch.wide("missing.png"), true).ok);
    EXPECT_FALSE(decode(scratch.wide("dir"), true).ok);
    EXPECT_FALSE(decode(L"", true).ok);
}

// Brackets the limits from both sides. 26000 x 26000 x 3 is 2028000000 bytes and passes, 30000 x
// 30000 x 3 is 2700000000 and does not. A side of 2^24 + 1 is refused although its buffer would be
// small, and the last pair multiplies to 2^50, which wraps to 0 in 32 bits.
TEST(ImageSize, LimitsEachSideAndTheWholeBuffer)
{
    EXPECT_TRUE(image_size_acceptable(1, 1, 3));
    EXPECT_TRUE(image_size_acceptable(1 << 24, 1, 4));
    EXPECT_TRUE(image_size_acceptable(26000, 26000, 3));
    EXPECT_FALSE(image_size_acceptable(0, 5, 3));
    EXPECT_FALSE(image_size_acceptable(5, -1, 3));
    EXPECT_FALSE(image_size_acceptable((1 << 24) + 1, 1, 3));
    EXPECT_FALSE(image_size_acceptable(30000, 30000, 3));
    EXPECT_FALSE(image_size_acceptable(1 << 24, 1 << 24, 4));
}

// Encoding failures leave nothing behind

TEST(EncodeFailure, MissingDirectoryGivesZeroAndCreatesNothing)
{
    ScratchDir scratch;
    const Bytes bgr = test_pixels(4, 4, 3);
    EXPECT_EQ(wic_encode_image(scratch.wide("no/such/dir/out.png"), 4, 4, 3, bgr.data()), 0);
    EXPECT_EQ(wic_encode_jpeg_image(scratch.wide("no/such/dir/out.jpg"), 4, 4, 3, bgr.data()), 0);
    // The encoder must not create the missing parents either, so the first part of the path is
    // looked for as well as the directory's entries.
    EXPECT_FALSE(file_exists(scratch.path("no")));
    EXPECT_TRUE(scratch.entries().empty());
}

// The picture can be written to a temporary file here but not moved over a directory, so this
// covers a failure at the last step, when there is already something to clean up.
TEST(EncodeFailure, DirectoryInTheWayGivesZeroAndLeavesNoTemporaryFile)
{
    ScratchDir scratch;
    scratch.mkdir("out.png");
    scratch.mkdir("out.jpg");
    const Bytes bgr = test_pixels(4, 4, 3);
    EXPECT_EQ(wic_encode_image(scratch.wide("out.png"), 4, 4, 3, bgr.data()), 0);
    EXPECT_EQ(wic_encode_jpeg_image(scratch.wide("out.jpg"), 4, 4, 3, bgr.data()), 0);
    std::vector<std::string> entries = scratch.entries();
    // Sorted so that the comparison does not hang on the order in which the directory lists its
    // entries.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, std::vector<std::string>({"out.jpg", "out.png"}));
    EXPECT_TRUE(scratch.entries("out.png").empty());
}

// The buffer holds 64 bytes, enough for a 4 x 4 picture of any channel count used here, so each
// refusal comes from the arguments themselves: an empty side, a negative one, a wrong channel
// count or an empty path.
TEST(EncodeFailure, BadArgumentsGiveZeroAndCreateNothing)
{
    ScratchDir scratch;
    const Bytes bgra = test_pixels(4, 4, 4);
    EXPECT_EQ(wic_encode_image(scratch.wide("a.png"), 0, 4, 3, bgra.data()), 0);
    EXPECT_EQ(wic_encode_image(scratch.wide("a.png"), 4, -1, 3, bgra.data()), 0);
    EXPECT_EQ(wic_encode_image(scratch.wide("a.png"), 4, 4, 2, bgra.data()), 0);
    EXPECT_EQ(wic_encode_jpeg_image(scratch.wide("a.jpg"), 4, 4, 1, bgra.data()), 0);
    EXPECT_EQ(wic_encode_image(L"", 4, 4, 3, bgra.data()), 0);
    EXPECT_TRUE(scratch.entries().empty());
}

// A writer for replace_file that has already put bytes into the stream when it reports failure, so
// that there is a partial file to discard.
static bool write_half_then_fail(FILE* fp, const void*)
{
    fputs("partial", fp);
    return false;
}

// A writer for replace_file that treats its data pointer, passed through from the third argument,
// as text ending in a zero byte.
static bool write_text(FILE* fp, const void* text)
{
    return fputs((const char*)text, fp) >= 0;
}

TEST(ReplaceFile, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary)
{
    ScratchDir scratch;
    scratch.write("out.png", {'o', 'l', 'd'});
    EXPECT_EQ(replace_file(scratch.wide("out.png"), write_half_then_fail, NULL), 0);
    EXPECT_EQ(read_all(scratch.path("out.png")), Bytes({'o', 'l', 'd'}));
    EXPECT_EQ(scratch.entries(), std::vector<std::string>({"out.png"}));

    // The same failure with no earlier file: the name must not appear at all, neither empty nor
    // partly written.
    EXPECT_EQ(replace_file(scratch.wide("new.png"), write_half_then_fail, NULL), 0);
    EXPECT_EQ(scratch.entries(), std::vector<std::string>({"out.png"}));
}

TEST(ReplaceFile, ASuccessfulWriteReplacesTheFile)
{
    ScratchDir scratch;
    scratch.write("out.png", {'o', 'l', 'd'});
    EXPECT_EQ(replace_file(scratch.wide("out.png"), write_text, "new"), 1);
    EXPECT_EQ(read_all(scratch.path("out.png")), Bytes({'n', 'e', 'w'}));
    EXPECT_EQ(scratch.entries(), std::vector<std::string>({"out.png"}));
}

// File names are commonly limited to 255 bytes, so 250 leave too little room for a temporary name
// made by adding a longer suffix.
TEST(ReplaceFile, ALongNameStillGetsATemporarySibling)
{
    ScratchDir scratch;
    const std::string name(250, 'n');
    EXPECT_EQ(replace_file(scratch.wide(name), write_text, "x"), 1);
    EXPECT_EQ(read_all(scratch.path(name)), Bytes({'x'}));
    EXPECT_EQ(scratch.entries(), std::vector<std::string>({name}));
}

// File names that are not plain ASCII

TEST(FileNames, NonAsciiAndNonUtf8NamesRoundTrip)
{
    ScratchDir scratch;
    // In order: bytes that are never valid UTF-8, a two-byte character, characters of three and
    // four bytes, and a stray continuation byte followed by a lead byte without its rest. The wide
    // form has to keep the invalid bytes so that they can be turned back.
    const std::string names[] = {"\xff\xfe.png", "caf\xc3\xa9.png", "\xe5\x9b\xbe \xf0\x9f\x98\x80.jpg", "bad\x80\xc3.jpg"};
    const Bytes bgr = smooth_pixels(8, 8);
    for (const std::string& name : names)
    {
        const std::wstring path = scratch.wide(name);
        const bool jpeg = name.substr(name.size() - 4) == ".jpg";
        ASSERT_EQ(jpeg ? wic_encode_jpeg_image(path, 8, 8, 3, bgr.data()) : wic_encode_image(path, 8, 8, 3, bgr.data()), 1) << name;
        EXPECT_TRUE(file_exists(scratch.path(name))) << "the file has exactly the bytes of the name";
        const Decoded d = decode(path, true);
        ASSERT_TRUE(d.ok) << name;
        // PNG must return the exact pixels; JPEG may be off by 2.
        EXPECT_LE(max_difference(d.pixels, bgr), jpeg ? 2 : 0) << name;
    }
    std::vector<std::wstring> listed;
    ASSERT_EQ(list_directory(scratch.wide(""), listed), 0);
    ASSERT_EQ(listed.size(), 4u);
    for (const std::wstring& name : listed)
    {
        // Closes the circle from listing back to bytes: with four entries listed, each must
        // convert to one of the names written, and the listed wide form must open as it is.
        EXPECT_TRUE(std::find(std::begin(names), std::end(names), bytes_from_wide(name)) != std::end(names));
        EXPECT_TRUE(decode(scratch.wide("") + L"/" + name, true).ok) << "a listed name opens";
    }
}

// Mutated files: every decoder must return a whole image or nothing, never
// read or write out of bounds (the sanitizer build checks that).
TEST(DamagedInput, MutatedFilesNeverCrash)
{
    const int w = 24, h = 16;
    const Bytes rgb = test_pixels(w, h, 3, 31);
    Bytes rgba = test_pixels(w, h, 4, 32);
    Bytes indices(w * h);
    for (size_t i = 0; i < indices.size(); i++)
        indices[i] = (unsigned char)(i * 7 % 128);
    // Three colours with all pixels on the last index, so a changed palette length or index easily
    // leads past its end. The transparency list is shorter than the palette, which PNG allows.
    PngSpec palette_png = {w, h, PNG_COLOR_TYPE_PALETTE, 8, true, Bytes(w * h, 2), {1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 255}};
    const Bytes seeds[] = {
        make_png({w, h, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, rgba, {}, {}}),
        make_png(palette_png),
        make_jpeg(w, h, JCS_RGB, rgb, 90),
        make_bmp(w, h, 32, rgba, true),
        make_tga(w, h, 32, rgba, true, 8),
        make_pnm(w, h, false, rgb),
        make_gif(w, h, Bytes(), {indices, indices}),
        make_gif_screen({w, h, test_pixels(128, 1, 3, 33), 6, 5, 3, 13, 11, true, 9,
                         Bytes(indices.begin(), indices.begin() + 13 * 11)}),
        make_tga({w, h, TGA_TRUE_COLOUR, 32, true, true, false, Bytes(), rgba}),
    };

    ScratchDir scratch;
    // A fixed start makes each run produce the same mutations, so a crash can be repeated.
    uint32_t state = 2024;
    auto next = [&state]
    {
        // Unsigned arithmetic wraps at 2^32 by definition. The low bits of such a generator repeat
        // after short periods, so they are shifted out before the value is used with a remainder.
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (const Bytes& seed : seeds)
    {
        for (int round = 0; round < 150; round++)
        {
            Bytes bytes = seed;
            const int flips = 1 + next() % 6;
            for (int f = 0; f < flips; f++)
                bytes[next() % bytes.size()] = (unsigned char)next();
            // Cuts off less than half of the file every third round. As the alpha setting
            // alternates every second round, cut and uncut files meet both settings.
            if (round % 3 == 0)
                bytes.resize(bytes.size() - next() % (bytes.size() / 2));
            const Decoded d = decode_bytes(scratch, "mutated", bytes, round % 2 == 0);
            // A changed byte may leave a valid picture, so success is allowed and the pixels are
            // not compared. The size must still be acceptable, and decode has by now read the
            // whole buffer it promises.
            if (d.ok)
            {
                EXPECT_TRUE(image_size_acceptable(d.width, d.height, d.channels));
                EXPECT_TRUE(d.channels == 3 || d.channels == 4);
            }
        }
    }
}

// Loaders decode and savers encode on several threads at once, each call
// with its own state; savers may even race for the same output name.
TEST(Concurrency, ThreadsDecodeAndEncodeAtOnce)
{
    const int w = 48, h = 32, threads = 6;
    ScratchDir scratch;
    const Bytes bgra = test_pixels(w, h, 4, 41);
    const Bytes bgr = smooth_pixels(w, h);
    scratch.write("in.bmp", make_bmp(w, h, 32, bgra, true));
    ASSERT_EQ(wic_encode_image(scratch.wide("in.png"), w, h, 4, bgra.data()), 1);

    // One counter for each thread, written by that thread alone, so no lock is needed. The
    // assertions wait until the threads are done.
    std::vector<int> failures(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
    {
        // The thread's number is captured by value, as the loop goes on changing t while the
        // thread runs. The rest is captured by reference and outlives the threads because they are
        // joined below.
        workers.emplace_back([&, t]
        {
            for (int i = 0; i < 20; i++)
            {
                const Decoded png = decode(scratch.wide("in.png"), true);
                const Decoded bmp = decode(scratch.wide("in.bmp"), true);
                // Each comparison adds 0 or 1, so a count shows how many steps went wrong. The
                // input files are only read, by all the threads at once.
                failures[t] += png.pixels != bgra || bmp.pixels != bgra;
                const std::string own = "out" + std::to_string(t);
                failures[t] += wic_encode_image(scratch.wide(own + ".png"), w, h, 4, bgra.data()) != 1;
                failures[t] += wic_encode_jpeg_image(scratch.wide(own + ".jpg"), w, h, 3, bgr.data()) != 1;
                // The six threads write this one name with the same pixels, so whichever finishes
                // last, the file must hold the whole picture.
                failures[t] += wic_encode_image(scratch.wide("shared.png"), w, h, 4, bgra.data()) != 1;
            }
        });
    }
    // Joining comes before the counters and the directory are looked at, since until then a thread
    // may still be writing either.
    for (std::thread& worker : workers)
        worker.join();
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(failures[t], 0) << "thread " << t;

    EXPECT_EQ(decode(scratch.wide("shared.png"), true).pixels, bgra) << "the last rename left a whole file";
    // Two inputs, a PNG and a JPEG from each of the 6 threads and the shared file make 15; one
    // more would be a temporary file left behind.
    EXPECT_EQ(scratch.entries().size(), 2u + 2u * threads + 1u) << "no temporary file is left";
}
