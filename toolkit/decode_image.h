// Image file -> 8-bit BGR or BGRA pixels.
#pragma once

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "image_codec.h"
#include "image_header.h"

// Reads the whole file and decodes it: WebP first (BGRA when the file has
// alpha, else BGR), then the image codec (BGRA only when the file's own
// pixels are 8-bit colour with alpha). Without keep_alpha every file gives
// BGR, its alpha dropped. Returns tightly packed rows allocated with malloc
// (the caller frees them), or null when the file does not open, cannot be
// buffered, is longer than max_file_bytes (no more than that is ever read,
// see read_file_bytes) or does not decode, or when decoding it would take
// more than most_bytes of memory (see decoding_bytes).
unsigned char* decode_image_file(const std::wstring& path, int* w, int* h, int* c, bool keep_alpha = true,
                                 size_t max_file_bytes = MAX_INPUT_FILE_BYTES, double most_bytes = HUGE_VAL);

// The most memory that decode_image_file without keep_alpha takes at once
// for a file of length bytes with these headers: the file's bytes, what the
// decoders work in and the picture they make, by the declared size. The
// figures of each codec are measured (bench_codec_memory), on the safe side.
double decoding_bytes(uint64_t length, const ImageHeaders& headers);

// The same for an inspected file: a file that is not known may take as much
// as any (HUGE_VAL).
double decoding_bytes(const ImageFileInfo& info);
