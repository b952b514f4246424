// What an image file says of itself before it is decoded: which decoders
// will read it and the size of the picture it declares. The decoders
// allocate by the declared size, so this tells what decoding a file will
// take before any of it is taken.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

enum ImageFormat
{
    IMAGE_FORMAT_NONE, // no decoder of ours reads it
    IMAGE_FORMAT_WEBP,
    IMAGE_FORMAT_PNG,
    IMAGE_FORMAT_JPEG,
    IMAGE_FORMAT_BMP,
    IMAGE_FORMAT_GIF,
    IMAGE_FORMAT_TGA,
    IMAGE_FORMAT_PNM,
};

struct ImageHeader
{
    ImageFormat format = IMAGE_FORMAT_NONE;
    // as declared; 0 where the header cannot be read, or where a BMP, TGA
    // or PNM is too short for the pixels it declares (the decoder then fails
    // before it allocates the picture)
    uint32_t width = 0;
    uint32_t height = 0;
    int components = 0; // JPEG: the colour components of its frame
};

bool operator==(const ImageHeader& a, const ImageHeader& b);

// What decoding a file tries, in its order: libwebp when it reads the
// file's header, then, should that fail, the decoder the first bytes pick.
struct ImageHeaders
{
    ImageHeader webp;  // format NONE when libwebp does not read the header
    ImageHeader other; // the decoder picked by the first bytes
};

bool operator==(const ImageHeaders& a, const ImageHeaders& b);

// The headers of a whole file held in memory.
ImageHeaders read_image_headers(const unsigned char* data, size_t size);

// An input file as seen before it is read, through a few small reads of its
// headers. Not known: a source that cannot be read twice (a pipe, a
// device), or a WebP header that does not fit in the first 64 KiB. A path
// that does not open as a file (missing, a dangling link, not readable, a
// directory) is known to hold nothing: length 0, no headers.
struct ImageFileInfo
{
    bool known = false;
    uint64_t length = 0; // the file's length in bytes
    ImageHeaders headers;
};

// Only a regular file is opened, without blocking, and read only once the
// opened file is seen to be one: a pipe put in its place after the path was
// looked at is not known either.
void inspect_image_file(const std::wstring& path, ImageFileInfo* info);

// What it does with the file once opened: fd is read only when it
// is a regular file; a directory holds nothing, anything else is not known.
void inspect_opened_image_file(int fd, ImageFileInfo* info);
