// The codec's entry points: reading a file whole, choosing its decoder by
// magic bytes, and writing PNG and JPEG through a temporary file.
#include "image_codec.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>

#include "files.h"
#include "image_decoders.h"
#include "replace_file.h"

bool image_size_acceptable(int width, int height, int channels)
{
    // The side limit also keeps the 64-bit product below exact, since 2^48 pixels of 4 bytes are
    // only 2^50. For example, 20000 x 20000 x 4 is 1.6e9 bytes and passes, while 30000 x 30000 x 3
    // is 2.7e9 and exceeds INT_MAX.
    const int max_side = 1 << 24;
    if (width <= 0 || height <= 0 || width > max_side || height > max_side)
        return false;
    return (uint64_t)width * (uint64_t)height * (uint64_t)channels <= (uint64_t)INT_MAX;
}

static unsigned char* decode_nothing(const unsigned char*, size_t, bool, int*, int*, int*)
{
    return NULL;
}

static bool starts_with(const unsigned char* data, size_t size, const char* magic)
{
    const size_t n = strlen(magic);
    // The length is tested first so that memcmp never reads past a file shorter than the magic.
    return size >= n && memcmp(data, magic, n) == 0;
}

// TGA has no magic bytes: accept a header whose fields are all plausible.
static bool looks_like_tga(const unsigned char* data, size_t size)
{
    // This length test must come first: it covers the reads of data[1], data[2] and data[16].
    if (size < 18 || data[1] > 1)
        return false;
    const int type = data[2];
    const int bits = data[16];
    const bool type_ok = type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
    const bool bits_ok = bits == 8 || bits == 15 || bits == 16 || bits == 24 || bits == 32;
    // The colour map flag must be 1 exactly for the palette types 1 and 9, so a type 2 header with
    // the flag set is rejected.
    const bool colormap_ok = (data[1] == 1) == (type == 1 || type == 9);
    return type_ok && bits_ok && colormap_ok;
}

image_decoder find_image_decoder(const unsigned char* data, size_t size)
{
    if (starts_with(data, size, "\x89PNG\r\n\x1a\n"))
        return decode_png;
    if (starts_with(data, size, "\xff\xd8\xff"))
        return decode_jpeg;
    if (starts_with(data, size, "BM"))
        return decode_bmp;
    if (starts_with(data, size, "GIF87a") || starts_with(data, size, "GIF89a"))
        return decode_gif;
    if (starts_with(data, size, "P5") || starts_with(data, size, "P6"))
        return decode_pnm;
    // No file can match both a magic above and this check: the second byte of every magic is
    // greater than 1, which looks_like_tga refuses. A new magic with a second byte of 0 or 1 would
    // have to stay ahead of it.
    if (looks_like_tga(data, size))
        return decode_tga;
    return decode_nothing;
}

size_t read_memory_stream(void* context, unsigned char* buffer, size_t n)
{
    MemoryStream* stream = (MemoryStream*)context;
    // Clamping to what remains makes the end of the data a return of 0. It relies on pos never
    // exceeding size, or the subtraction would wrap.
    n = std::min(n, stream->size - stream->pos);
    memcpy(buffer, stream->data + stream->pos, n);
    stream->pos += n;
    return n;
}

// Where reading starts: a regular file's own length and one byte more, so
// that it is read without growing and its end is seen at once.
static size_t first_capacity(FILE* fp, size_t max_bytes, bool* too_long)
{
    *too_long = false;
    struct stat st;
    // A pipe, a device or a file reporting length 0 gives no usable length, so reading starts at
    // 64 KiB and the caller's loop grows the buffer.
    if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return (size_t)1 << 16;
    if ((uint64_t)st.st_size > max_bytes)
        *too_long = true;
    return (uint64_t)st.st_size < SIZE_MAX ? (size_t)st.st_size + 1 : SIZE_MAX;
}

bool read_file_bytes(const std::wstring& path, size_t max_bytes, unsigned char** data, size_t* size)
{
    FILE* fp = wfopen(path, "rb");
    if (!fp)
        return false;

    // one byte over the limit is all it takes to refuse the file, so the
    // buffer never grows past that
    const size_t most = max_bytes < SIZE_MAX ? max_bytes + 1 : SIZE_MAX;
    bool too_long = false;
    size_t capacity = std::min(first_capacity(fp, max_bytes, &too_long), most);
    size_t length = 0;
    // A null buffer, whether from too_long or a failed malloc, skips the loop and ends in the
    // common failure path, which still closes the file.
    unsigned char* buffer = too_long ? NULL : (unsigned char*)malloc(capacity);
    while (buffer)
    {
        length += fread(buffer + length, 1, capacity - length, fp);
        // A short read means end of file or an error, told apart by ferror below. A full buffer at
        // the cap means the input is too long: with max_bytes 100000, a long pipe fills 65536
        // bytes, then 100001, and is refused.
        if (length < capacity || capacity == most)
            break;
        // Comparing with half the cap keeps the doubling from overflowing or passing the cap.
        const size_t grown_capacity = capacity <= most / 2 ? capacity * 2 : most;
        unsigned char* grown = (unsigned char*)realloc(buffer, grown_capacity);
        if (!grown)
        {
            // A failed realloc leaves the old block allocated, so it is freed here.
            free(buffer);
            buffer = NULL;
            break;
        }
        buffer = grown;
        capacity = grown_capacity;
    }
    // ferror has to be asked before fclose ends the stream. An empty file succeeds, with length 0
    // and a buffer that still needs freeing.
    const bool ok = buffer && !ferror(fp) && length <= max_bytes;
    fclose(fp);
    if (!ok)
    {
        free(buffer);
        return false;
    }
    *data = buffer;
    *size = length;
    return true;
}

unsigned char* wic_decode_image(const std::wstring& path, bool keep_alpha, int* width, int* height, int* channels)
{
    unsigned char* data = NULL;
    size_t size = 0;
    if (!read_file_bytes(path, MAX_INPUT_FILE_BYTES, &data, &size))
        return NULL;

    unsigned char* pixels = wic_decode_image_buffer(data, size, keep_alpha, width, height, channels);
    free(data);
    return pixels;
}

unsigned char* wic_decode_image_buffer(const unsigned char* data, size_t size, bool keep_alpha, int* width, int* height, int* channels)
{
    // The result can be called without a null check, because unrecognised data selects
    // decode_nothing, which returns null like a failed decode.
    return find_image_decoder(data, size)(data, size, keep_alpha, width, height, channels);
}

static bool write_png_at_saver_level(FILE* fp, const void* image)
{
    // Fits write_png to the callback form replace_file takes; the context is the PixelView that
    // wic_encode_image passes along.
    return write_png(fp, *(const PixelView*)image, png_compression_level, png_filters);
}

static bool write_jpeg_view(FILE* fp, const void* image)
{
    return write_jpeg(fp, *(const PixelView*)image);
}

int wic_encode_image(const std::wstring& path, int width, int height, int channels, const void* data)
{
    if (width <= 0 || height <= 0 || (channels != 3 && channels != 4) || !data)
        return 0;
    const PixelView image = {width, height, channels, (const unsigned char*)data};
    return replace_file(path, write_png_at_saver_level, &image);
}

int wic_encode_jpeg_image(const std::wstring& path, int width, int height, int channels, const void* data)
{
    // Unlike wic_encode_image, which takes exactly 3 or 4 channels, this lets any count from 3 up
    // through.
    if (width <= 0 || height <= 0 || channels < 3 || !data)
        return 0;
    const PixelView image = {width, height, channels, (const unsigned char*)data};
    return replace_file(path, write_jpeg_view, &image);
}
