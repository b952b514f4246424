// What a file's headers tell before it is read, and the memory figures set
// aside for decoding and encoding against what the codecs really allocate,
// for every kind of file the decoders treat differently.
#include <gtest/gtest.h>

#include <stdio.h>
#include <ctype.h>
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <jpeglib.h>

#include "data_cap.h"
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

// where the part by pixel dwarfs the fixed part (a figure a tenth of a byte
// a pixel short shows), for the decoders of stb_image, which work in more
// than their pictures
const Size by_pixel[] = {{4000, 3000}};

std::vector<ImageVariant> stb_variants()
{
    std::vector<ImageVariant> variants;
    for (const ImageVariant& v : image_variants())
    {
        const std::string name = v.name;
        for (const char* format : {"bmp", "gif", "tga", "pnm"})
        {
            if (name.compare(0, strlen(format), format) == 0)
                variants.push_back(v);
        }
    }
    return variants;
}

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
    if (!heap_meter_available() && (double)size.width * size.height > 1e6)
        GTEST_SKIP() << "the figures of large pictures need the heap meter, which sanitizer builds do not have";
    // far more than any decoding here takes
    DataCap cap((size_t)1 << 30);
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

std::string codec_case_name(const ::testing::TestParamInfo<std::tuple<ImageVariant, Size>>& info)
{
    return variant_name(std::get<0>(info.param).name) + "_" + size_name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Variants, CodecMemory,
                         ::testing::Combine(::testing::ValuesIn(image_variants()), ::testing::ValuesIn(sizes)),
                         codec_case_name);

INSTANTIATE_TEST_SUITE_P(ByPixel, CodecMemory,
                         ::testing::Combine(::testing::ValuesIn(stb_variants()), ::testing::ValuesIn(by_pixel)),
                         codec_case_name);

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

// What is looked at before it is read: a pipe (opening it would take its
// writer away from the read that follows) is not known, and may take as
// much as any file; a path that does not open as a file is known to hold
// nothing, so that reading it takes nothing, and reads nothing should a
// file appear there.
TEST(ImageFileInfo, APipeIsNotKnownAndWhatDoesNotOpenHoldsNothing)
{
    ScratchDir dir;
    ASSERT_EQ(mkfifo(dir.path("pipe").c_str(), 0600), 0);
    ASSERT_EQ(symlink("missing.png", dir.path("dangling").c_str()), 0);
    dir.mkdir("directory");
    dir.write("unreadable", {});
    ASSERT_EQ(chmod(dir.path("unreadable").c_str(), 0), 0);

    const struct
    {
        const char* name;
        bool known;
    } cases[] = {{"pipe", false}, {"missing.png", true}, {"dangling", true}, {"directory", true}, {"unreadable", true}};
    for (const auto& c : cases)
    {
        ImageFileInfo info;
        inspect_image_file(dir.wide(c.name), &info);
        EXPECT_EQ(info.known, c.known) << c.name;
        if (c.known)
        {
            EXPECT_EQ(info.length, 0u) << c.name;
            EXPECT_LE(decoding_bytes(info), 1.0) << c.name;
        }
        else
        {
            EXPECT_EQ(decoding_bytes(info), HUGE_VAL) << c.name;
        }
    }
}

// A pipe put in place of a file after its path was looked at is opened
// without waiting for a writer, and seen for what it is: a file and a pipe
// trade places all along while the path is inspected again and again, in a
// child process that must end in time.
TEST(ImageFileInfo, APipeSwappedInIsNeverWaitedOn)
{
    ScratchDir dir;
    dir.write("a", make_png_header_only(64, 48));
    ASSERT_EQ(mkfifo(dir.path("b").c_str(), 0600), 0);
    const std::string a = dir.path("a"), b = dir.path("b");

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
            _exit(2);
        std::atomic<bool> done(false);
        std::thread swapper([&]() {
            while (!done)
                renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        });
        const std::wstring path = wide_from_bytes(a);
        for (int i = 0; i < 20000; i++)
        {
            ImageFileInfo info;
            inspect_image_file(path, &info);
        }
        done = true;
        swapper.join();
        _exit(0);
    }

    int status = -1;
    for (int waited = 0; waited < 600 && waitpid(child, &status, WNOHANG) == 0; waited++)
        usleep(50 * 1000);
    if (waitpid(child, &status, WNOHANG) == 0)
    {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the inspection waited on the pipe";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "this file system cannot exchange two names";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The opened file is looked at for what it is: a pipe is not known (not an
// empty file), a directory holds nothing, only a regular file is read.
TEST(ImageFileInfo, AnOpenedFileIsReadOnlyWhenItIsRegular)
{
    ScratchDir dir;
    const Bytes png = make_png_header_only(64, 48);
    dir.write("file", png);
    dir.mkdir("directory");
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    ASSERT_EQ(write(pipe_ends[1], png.data(), png.size()), (ssize_t)png.size());

    const int file = open(dir.path("file").c_str(), O_RDONLY);
    const int directory = open(dir.path("directory").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(file, 0);
    ASSERT_GE(directory, 0);
    const struct
    {
        const char* name;
        int fd;
        bool known;
        uint64_t length;
        uint32_t width;
    } cases[] = {{"file", file, true, png.size(), 64}, {"pipe", pipe_ends[0], false, 0, 0}, {"directory", directory, true, 0, 0}};
    for (const auto& c : cases)
    {
        ImageFileInfo info;
        inspect_opened_image_file(c.fd, &info);
        EXPECT_EQ(info.known, c.known) << c.name;
        EXPECT_EQ(info.length, c.length) << c.name;
        EXPECT_EQ(info.headers.other.width, c.width) << c.name;
        close(c.fd);
    }
    close(pipe_ends[1]);
}

// Headers cut short at the very end of what is mapped, with nothing
// readable after them: read without a byte past their end.
TEST(ImageFileInfo, HeadersCutShortAtTheEndOfMemory)
{
    const Bytes bmp = make_bmp(64, 48, 24, test_pixels(64, 48, 3), false);
    const Bytes tga = make_tga(64, 48, 24, test_pixels(64, 48, 3), false, 0);
    const Bytes pnm = make_pnm(64, 48, false, test_pixels(64, 48, 3));
    const Bytes gif = make_gif(64, 48, test_pixels(128, 1, 3), {test_pixels(64, 48, 1)});
    const Bytes jpeg = make_jpeg(64, 48, JCS_RGB, smooth_pixels(64, 48), 90);
    const Bytes png = make_png_header_only(64, 48);
    const struct
    {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"png in its IHDR", Bytes(png.begin(), png.begin() + 12)},
        {"bmp in its header", Bytes(bmp.begin(), bmp.begin() + 28)},
        {"tga header alone", Bytes(tga.begin(), tga.begin() + 18)},
        {"pnm in its height", Bytes(pnm.begin(), pnm.begin() + 14)},
        {"gif in its screen", Bytes(gif.begin(), gif.begin() + 8)},
        {"jpeg in its frame", Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 8)},
        {"riff of webp", {'R', 'I', 'F', 'F', 100, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8'}},
    };

    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    unsigned char* map = (unsigned char*)mmap(0, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
    for (const auto& c : cases)
    {
        ASSERT_LE(c.bytes.size(), page);
        unsigned char* at = map + page - c.bytes.size();
        memcpy(at, c.bytes.data(), c.bytes.size());
        const ImageHeaders headers = read_image_headers(at, c.bytes.size());
        EXPECT_EQ(headers.webp.width * headers.webp.height, 0u) << c.name;
        EXPECT_EQ(headers.other.width * headers.other.height, 0u) << c.name;
    }
    munmap(map, 2 * page);
}

// A BMP, TGA or binary PNM shorter than the pixel data its header declares
// is refused before its picture is made: its headers declare no picture,
// and decoding it takes no more than its bytes.
TEST(ShortFiles, AreRefusedBeforeTheirPictureIsMade)
{
    const Bytes bmp = make_bmp(640, 480, 24, test_pixels(640, 480, 3), false);
    const Bytes tga24 = make_tga(640, 480, 24, test_pixels(640, 480, 3), false, 0);
    const Bytes tga32 = make_tga(640, 480, 32, test_pixels(640, 480, 4), true, 8);
    const Bytes grey = make_pnm(640, 480, true, test_pixels(640, 480, 1));
    const Bytes rgb = make_pnm(640, 480, false, test_pixels(640, 480, 3));
    Bytes rgb16, grey16;
    for (const ImageVariant& v : image_variants())
    {
        if (std::string(v.name) == "pnm rgb16")
            rgb16 = v.make(640, 480);
        if (std::string(v.name) == "pnm grey16")
            grey16 = v.make(640, 480);
    }
    ASSERT_FALSE(rgb16.empty());
    ASSERT_FALSE(grey16.empty());
    // rows of one byte padded to four: cut to the rows without their padding
    const Bytes bits1 = make_palette_bmp(8, 20000, 1, {0, 0, 0, 255, 255, 255}, Bytes(8 * 20000, 1));
    const Bytes bits1_unpadded(bits1.begin(), bits1.begin() + (bits1.size() - 20000 * 4) + 20000);
    const std::string wrapping = "P5 236 1 2147483648\n";
    Bytes pnm_wrapping(wrapping.begin(), wrapping.end());
    pnm_wrapping.resize(pnm_wrapping.size() + 118, 1);

    // the declaration of 4000 x 3000 pixels, with a few bytes more
    Bytes top_down = {'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 0xa0, 0x0f, 0, 0,
                      0x48, 0xf4, 0xff, 0xff, 1, 0, 24, 0, 0, 0, 0, 0};
    Bytes core = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 26, 0, 0, 0, 12, 0, 0, 0, 0xa0, 0x0f, 0xb8, 0x0b, 1, 0, 24, 0};
    Bytes palette = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0x36, 4, 0, 0, 40, 0, 0, 0, 0xa0, 0x0f, 0, 0,
                     0xb8, 0x0b, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0};
    palette.resize(0x436 + 40, 0);
    Bytes run_length = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xa0, 0x0f, 0xb8, 0x0b, 24, 0, 0xff, 1, 2, 3};
    Bytes indexed = {0, 1, 1, 0, 0, 0, 1, 24, 0, 0, 0, 0, 0xa0, 0x0f, 0xb8, 0x0b, 8, 0};
    indexed.resize(18 + 768 + 40, 0);
    const std::string comment = "P6\n# a comment longer than any header read in one piece: " + std::string(300, '#')
                                + "\n4000 3000\n255\n";
    Bytes commented(comment.begin(), comment.end());
    for (Bytes* b : {&top_down, &core, &run_length, &commented})
        b->resize(b->size() + 40, 7);

    const struct
    {
        const char* name;
        Bytes bytes;
        ImageFormat format;
    } cases[] = {
        {"bmp top down declaring 4000 x 3000", top_down, IMAGE_FORMAT_BMP},
        {"bmp core header declaring 4000 x 3000", core, IMAGE_FORMAT_BMP},
        {"bmp with a palette declaring 4000 x 3000", palette, IMAGE_FORMAT_BMP},
        {"bmp 24 a byte short", Bytes(bmp.begin(), bmp.end() - 1), IMAGE_FORMAT_BMP},
        {"bmp 1-bit 8 wide without its rows' padding", bits1_unpadded, IMAGE_FORMAT_BMP},
        {"tga 24 a byte short", Bytes(tga24.begin(), tga24.end() - 1), IMAGE_FORMAT_TGA},
        {"tga 32 a byte short", Bytes(tga32.begin(), tga32.end() - 1), IMAGE_FORMAT_TGA},
        {"tga run length declaring 4000 x 3000 in one packet", run_length, IMAGE_FORMAT_TGA},
        {"tga indexed declaring 4000 x 3000", indexed, IMAGE_FORMAT_TGA},
        {"pnm grey a byte short", Bytes(grey.begin(), grey.end() - 1), IMAGE_FORMAT_PNM},
        {"pnm rgb a byte short", Bytes(rgb.begin(), rgb.end() - 1), IMAGE_FORMAT_PNM},
        {"pnm rgb16 a byte short", Bytes(rgb16.begin(), rgb16.end() - 1), IMAGE_FORMAT_PNM},
        {"pnm grey16 a byte short", Bytes(grey16.begin(), grey16.end() - 1), IMAGE_FORMAT_PNM},
        {"pnm of a maximum wrapping an int, its samples short", pnm_wrapping, IMAGE_FORMAT_PNM},
        {"pnm with a long comment declaring 4000 x 3000", commented, IMAGE_FORMAT_PNM},
    };

    ScratchDir dir;
    for (const auto& c : cases)
    {
        const ImageHeaders headers = read_image_headers(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(headers.other.format, c.format) << c.name;
        EXPECT_EQ(headers.other.width * headers.other.height, 0u) << c.name;

        dir.write("in", c.bytes);
        ImageFileInfo info;
        inspect_image_file(dir.wide("in"), &info);
        EXPECT_TRUE(info.headers == headers) << c.name;

        // a decoder that made the picture would take it whole here
        DataCap cap((size_t)1 << 30);
        const size_t before = heap_bytes_in_use();
        heap_reset_peak();
        int w = 0, h = 0, channels = 0;
        unsigned char* pixels = decode_image_file(dir.wide("in"), &w, &h, &channels, false);
        const size_t peak = heap_peak_bytes() - before;
        EXPECT_EQ(pixels, nullptr) << c.name;
        free(pixels);
        if (heap_meter_available())
        {
            EXPECT_LE(peak, c.bytes.size() + 65536) << c.name << ": took " << peak << " bytes";
        }
    }
}

// A run-length TGA whose every packet repeats one pixel 128 times holds no
// more than the fewest bytes its pixels take: it decodes.
TEST(ShortFiles, ARunLengthTgaAtItsFewestBytesDecodes)
{
    Bytes tga = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 2, 0xe0, 1, 24, 0}; // 640 x 480
    for (int i = 0; i < 640 * 480 / 128; i++)
        tga.insert(tga.end(), {0xff, (unsigned char)i, 2, 3});
    ScratchDir dir;
    dir.write("in.tga", tga);
    const ImageHeaders headers = read_image_headers(tga.data(), tga.size());
    EXPECT_EQ(headers.other.width, 640u);
    EXPECT_EQ(headers.other.height, 480u);
    int w = 0, h = 0, c = 0;
    unsigned char* pixels = decode_image_file(dir.wide("in.tga"), &w, &h, &c, false);
    ASSERT_NE(pixels, nullptr);
    free(pixels);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
}

// A WebP whose header declares a canvas past the size limit is refused as
// any decoder refuses such a picture, before anything is allocated for it:
// 42 bytes declaring 65535 x 65535.
TEST(HugeDeclarations, AWebPCanvasPastTheSizeLimitIsNeverAllocated)
{
    if (!heap_meter_available())
        GTEST_SKIP() << "the heap meter is not built into sanitizer builds";
    const Bytes chunks = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0, 0, 0, 0, 0, 0xfe, 0xff, 0, 0xfe,
                          0xff, 0, 'V', 'P', '8', ' ', 4, 0, 0, 0, 0, 0, 0, 0};
    Bytes webp = {'R', 'I', 'F', 'F', (unsigned char)chunks.size(), 0, 0, 0};
    webp.insert(webp.end(), chunks.begin(), chunks.end());
    ASSERT_EQ(webp.size(), 42u);
    const ImageHeaders headers = read_image_headers(webp.data(), webp.size());
    ASSERT_EQ(headers.webp.format, IMAGE_FORMAT_WEBP);
    ASSERT_EQ(headers.webp.width, 65535u);

    ScratchDir dir;
    dir.write("w.webp", webp);
    DataCap cap((size_t)1 << 30);
    for (bool keep_alpha : {false, true})
    {
        heap_reset_peak();
        int w = 0, h = 0, c = 0;
        unsigned char* pixels = decode_image_file(dir.wide("w.webp"), &w, &h, &c, keep_alpha);
        EXPECT_EQ(pixels, nullptr);
        free(pixels);
        EXPECT_LT(heap_largest_request(), (size_t)1 << 20) << "keep_alpha " << keep_alpha;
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
