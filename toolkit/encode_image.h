// BGR or BGRA pixels -> image file, the format chosen by the extension.
#pragma once

#include <string>

// Writes w x h pixels of c bytes (rows packed) to path: WebP for
// "webp"/"WEBP" (lossless when quality >= 100, else lossy at that quality),
// PNG for "png"/"PNG", JPEG for "jpg"/"JPG"/"jpeg"/"JPEG". Only these exact
// spellings count. Returns 1 on success, 0 on failure (any other extension
// included); a failure leaves no file at path.
int encode_image_file(const std::wstring& path, const std::wstring& ext, int w, int h, int c, const void* pixels,
                      float quality = 100.f);

// The most memory that encode_image_file takes at once for w x h BGR pixels
// as ext, whatever the quality: the encoder's working memory and the encoded
// bytes it holds. The figures of each encoder are measured
// (bench_codec_memory), on the safe side.
double encoding_bytes(const std::wstring& ext, int w, int h);
