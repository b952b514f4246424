#include "image_header.h"

#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <webp/decode.h>

#include "image_decoders.h"
#include "stb_image.h"
#include "unicode.h"

bool operator==(const ImageHeader& a, const ImageHeader& b)
{
    return a.format == b.format && a.width == b.width && a.height == b.height && a.components == b.components;
}

bool operator==(const ImageHeaders& a, const ImageHeaders& b)
{
    return a.webp == b.webp && a.other == b.other;
}

// The bytes headers are read from: a file held in memory, or an open
// regular file read a window at a time, since a header takes many small
// reads.
struct ByteSource
{
    const unsigned char* data; // null: read from fd
    int fd;
    uint64_t size;

    unsigned char window[4096];
    uint64_t window_start;
    size_t window_size;
};

static void init_memory_source(ByteSource* s, const unsigned char* data, size_t size)
{
    s->data = data;
    s->fd = -1;
    s->size = size;
    s->window_start = 0;
    s->window_size = 0;
}

static void init_file_source(ByteSource* s, int fd, uint64_t size)
{
    s->data = 0;
    s->fd = fd;
    s->size = size;
    s->window_start = 0;
    s->window_size = 0;
}

// Copies n bytes at offset; false when the source ends before them.
static bool read_at(ByteSource* s, uint64_t offset, void* out, size_t n)
{
    if (offset > s->size || n > s->size - offset)
        return false;
    if (s->data)
    {
        memcpy(out, s->data + offset, n);
        return true;
    }
    unsigned char* to = (unsigned char*)out;
    while (n > 0)
    {
        if (offset < s->window_start || offset >= s->window_start + s->window_size)
        {
            const ssize_t got = pread(s->fd, s->window, sizeof(s->window), (off_t)offset);
            if (got <= 0)
                return false;
            s->window_start = offset;
            s->window_size = (size_t)got;
        }
        const size_t in_window = (size_t)(s->window_start + s->window_size - offset);
        const size_t k = std::min(n, in_window);
        memcpy(to, s->window + (offset - s->window_start), k);
        to += k;
        offset += k;
        n -= k;
    }
    return true;
}

static uint32_t be32(const unsigned char* p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// IHDR comes first; a file without it fails before any picture is made.
static ImageHeader png_header(ByteSource* s)
{
    ImageHeader header;
    header.format = IMAGE_FORMAT_PNG;
    unsigned char ihdr[16];
    if (read_at(s, 8, ihdr, sizeof(ihdr)) && memcmp(ihdr + 4, "IHDR", 4) == 0)
    {
        header.width = be32(ihdr + 8);
        header.height = be32(ihdr + 12);
    }
    return header;
}

// The source read from its start on, as a stream.
struct SourceStream
{
    ByteSource* source;
    uint64_t pos;
};

static size_t read_stream(void* context, unsigned char* buffer, size_t n)
{
    SourceStream* stream = (SourceStream*)context;
    const uint64_t left = stream->source->size - std::min(stream->pos, stream->source->size);
    n = (size_t)std::min<uint64_t>(left, n);
    if (!read_at(stream->source, stream->pos, buffer, n))
        return 0;
    stream->pos += n;
    return n;
}

// libjpeg's own reading of the markers, up to the first scan
static ImageHeader jpeg_header(ByteSource* s)
{
    ImageHeader header;
    header.format = IMAGE_FORMAT_JPEG;
    SourceStream stream = {s, 0};
    int w = 0, h = 0, components = 0;
    if (read_jpeg_frame_header(read_stream, &stream, &w, &h, &components))
    {
        header.width = (uint32_t)w;
        header.height = (uint32_t)h;
        header.components = components;
    }
    return header;
}

// stb_image's own header readers, through callbacks over the source
static int stb_source_read(void* user, char* out, int length)
{
    return (int)read_stream(user, (unsigned char*)out, (size_t)std::max(length, 0));
}

static void stb_source_skip(void* user, int n)
{
    SourceStream* stream = (SourceStream*)user;
    if (n < 0)
        stream->pos = (uint64_t)-(int64_t)n > stream->pos ? 0 : stream->pos + n;
    else
        stream->pos += n;
}

static int stb_source_eof(void* user)
{
    SourceStream* stream = (SourceStream*)user;
    return stream->pos >= stream->source->size;
}

static ImageHeader stb_header(ByteSource* s, ImageFormat format, image_decoder decoder)
{
    ImageHeader header;
    header.format = format;
    const stbi_io_callbacks io = {stb_source_read, stb_source_skip, stb_source_eof};
    SourceStream stream = {s, 0};
    int w = 0, h = 0, comp = 0;
    if (!stbi_info_from_callbacks(&io, &stream, &w, &h, &comp))
        return header;
    // a top-down BMP declares its height negative
    if (format == IMAGE_FORMAT_BMP && h < 0 && h != INT_MIN)
        h = -h;

    // a file too short for the pixels it declares is refused before its
    // picture is made
    SourceStream from_start = {s, 0};
    if (w > 0 && h > 0 && s->size >= least_file_bytes(decoder, read_stream, &from_start))
    {
        header.width = (uint32_t)w;
        header.height = (uint32_t)h;
    }
    return header;
}

// decode_pnm's own reading of the header; a file too short for the samples
// it declares is refused before its picture is made
static ImageHeader pnm_header(ByteSource* s)
{
    ImageHeader header;
    header.format = IMAGE_FORMAT_PNM;
    SourceStream stream = {s, 0};
    PnmHeader pnm;
    if (read_pnm_header(read_stream, &stream, &pnm) && pnm_file_decodes(pnm, s->size))
    {
        header.width = (uint32_t)pnm.width;
        header.height = (uint32_t)pnm.height;
    }
    return header;
}

// The magic-byte decoder's header.
static ImageHeader other_header(ByteSource* s)
{
    unsigned char head[18] = {0};
    const size_t n = (size_t)std::min<uint64_t>(s->size, sizeof(head));
    read_at(s, 0, head, n);

    const image_decoder decoder = find_image_decoder(head, n);
    if (decoder == decode_png)
        return png_header(s);
    if (decoder == decode_jpeg)
        return jpeg_header(s);
    if (decoder == decode_bmp)
        return stb_header(s, IMAGE_FORMAT_BMP, decoder);
    if (decoder == decode_gif)
        return stb_header(s, IMAGE_FORMAT_GIF, decoder);
    if (decoder == decode_tga)
        return stb_header(s, IMAGE_FORMAT_TGA, decoder);
    if (decoder == decode_pnm)
        return pnm_header(s);
    return ImageHeader();
}

static ImageHeader webp_header(const unsigned char* data, size_t size, VP8StatusCode* status)
{
    ImageHeader header;
    WebPBitstreamFeatures features;
    *status = WebPGetFeatures(data, size, &features);
    if (*status == VP8_STATUS_OK)
    {
        header.format = IMAGE_FORMAT_WEBP;
        header.width = (uint32_t)std::max(features.width, 0);
        header.height = (uint32_t)std::max(features.height, 0);
    }
    return header;
}

ImageHeaders read_image_headers(const unsigned char* data, size_t size)
{
    ByteSource source;
    init_memory_source(&source, data, size);
    ImageHeaders headers;
    VP8StatusCode status;
    headers.webp = webp_header(data, size, &status);
    headers.other = other_header(&source);
    return headers;
}

// libwebp's header lies within the first few dozen bytes of any usual file;
// more is read only when it asks for more.
static bool read_webp_header(ByteSource* s, ImageHeader* header)
{
    std::vector<unsigned char> head;
    for (size_t n : {(size_t)64, (size_t)65536})
    {
        n = (size_t)std::min<uint64_t>(s->size, n);
        head.resize(n);
        if (!read_at(s, 0, head.data(), n))
            return false;
        VP8StatusCode status;
        *header = webp_header(head.data(), n, &status);
        if (status != VP8_STATUS_NOT_ENOUGH_DATA || n == s->size)
            return true;
    }
    return false;
}

// A path that does not open as a file (missing, a dangling link, not
// readable, a directory) is known to hold nothing.
static void nothing_there(ImageFileInfo* info)
{
    info->known = true;
    info->length = 0;
}

void inspect_image_file(const std::wstring& path, ImageFileInfo* info)
{
    *info = ImageFileInfo();

    // only a regular file is opened here: opening a pipe would take its
    // writer away from the read that follows
    const std::string bytes = bytes_from_wide(path);
    struct stat st;
    if (bytes.empty() || stat(bytes.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    {
        nothing_there(info);
        return;
    }
    if (!S_ISREG(st.st_mode))
        return;

    // without blocking: a pipe put in its place since opens at once, and is
    // then seen for what it is
    const int fd = open(bytes.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
    {
        nothing_there(info);
        return;
    }
    inspect_opened_image_file(fd, info);
    close(fd);
}

void inspect_opened_image_file(int fd, ImageFileInfo* info)
{
    *info = ImageFileInfo();
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    if (S_ISREG(st.st_mode))
    {
        ByteSource source;
        init_file_source(&source, fd, (uint64_t)st.st_size);
        info->length = (uint64_t)st.st_size;
        info->known = read_webp_header(&source, &info->headers.webp);
        info->headers.other = other_header(&source);
    }
    else if (S_ISDIR(st.st_mode))
    {
        nothing_there(info);
    }
}
