#include "encode_image.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <webp/encode.h>

#include "image_codec.h"
#include "unicode.h"

// Opens a new file next to path for writing and names it in tmppath. The name
// starts with a dot and is unique within this process and across processes.
static int create_temp_beside(const std::string& path, std::string& tmppath)
{
    static std::atomic<unsigned int> counter(0);

    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

    for (int attempt = 0; attempt < 100; attempt++)
    {
        tmppath = dir + "." + base + "." + std::to_string(getpid()) + "." + std::to_string(counter++) + ".tmp";
        int fd = open(tmppath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// The file appears at path whole or not at all.
static int write_file_atomically(const std::wstring& path, const uint8_t* data, size_t size)
{
    const std::string target = bytes_from_wide(path);
    std::string tmppath;
    int fd = create_temp_beside(target, tmppath);
    if (fd < 0)
        return 0;

    size_t done = 0;
    while (done < size)
    {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }

    const bool ok = close(fd) == 0 && done == size && rename(tmppath.c_str(), target.c_str()) == 0;
    if (!ok)
        unlink(tmppath.c_str());
    return ok ? 1 : 0;
}

static int encode_webp_lossless(const std::wstring& path, int w, int h, int c, const void* pixels)
{
    uint8_t* encoded = 0;
    size_t size = 0;
    if (c == 3)
        size = WebPEncodeLosslessBGR((const uint8_t*)pixels, w, h, w * c, &encoded);
    else if (c == 4)
        size = WebPEncodeLosslessBGRA((const uint8_t*)pixels, w, h, w * c, &encoded);

    int ok = size > 0 ? write_file_atomically(path, encoded, size) : 0;
    WebPFree(encoded);
    return ok;
}

int encode_image_file(const std::wstring& path, const std::wstring& ext, int w, int h, int c, const void* pixels)
{
    if (ext == L"webp" || ext == L"WEBP")
        return encode_webp_lossless(path, w, h, c, pixels);
    if (ext == L"png" || ext == L"PNG")
        return wic_encode_image(path, w, h, c, pixels);
    if (ext == L"jpg" || ext == L"JPG" || ext == L"jpeg" || ext == L"JPEG")
        return wic_encode_jpeg_image(path, w, h, c, pixels);
    return 0;
}
