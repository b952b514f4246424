// Image file -> 8-bit BGR or BGRA pixels.
#pragma once

#include <string>

// Reads the whole file and decodes it: WebP first (BGRA when the file has
// alpha, else BGR), then the image codec (BGRA only when the file's own
// pixels are 8-bit colour with alpha). Returns tightly packed rows allocated
// with malloc (the caller frees them), or null when the file does not open,
// cannot be buffered or does not decode.
unsigned char* decode_image_file(const std::wstring& path, int* w, int* h, int* c);
