// Image file -> 8-bit BGR or BGRA pixels.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "image_codec.h"

// Reads the whole file and decodes it: WebP first (BGRA when the file has
// alpha, else BGR), then the image codec (BGRA only when the file's own
// pixels are 8-bit colour with alpha). Without keep_alpha every file gives
// BGR, its alpha dropped. Returns tightly packed rows allocated with malloc
// (the caller frees them), or null when the file does not open, cannot be
// buffered, is longer than max_file_bytes (no more than that is ever read,
// see read_file_bytes) or does not decode.
unsigned char* decode_image_file(const std::wstring& path, int* w, int* h, int* c, bool keep_alpha = true,
                                 size_t max_file_bytes = MAX_INPUT_FILE_BYTES);
