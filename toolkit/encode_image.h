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
