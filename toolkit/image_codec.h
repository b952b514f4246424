// The image codec that stands in for the platform imaging component:
// decoding of the first frame of a file to 8-bit BGR or BGRA, and the PNG and
// JPEG encoders of both programs. No function prints anything; the callers
// word the failures.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// Decodes the first frame of the file at path into a tightly packed buffer
// allocated with malloc (the caller frees it), rows top to bottom.
// With keep_alpha, a file whose own pixel format is 8-bit colour with alpha
// (8-bit RGBA PNG, for example) gives 4 channels B, G, R, A; every other
// file, and every file without keep_alpha, gives 3 channels B, G, R.
// Returns null when the file cannot be read or decoded, or is longer than
// MAX_INPUT_FILE_BYTES.
unsigned char* wic_decode_image(const std::wstring& path, bool keep_alpha, int* width, int* height, int* channels);

// The same for a file already read into memory (see read_file_bytes), so a
// caller that looked at the bytes first need not read the file again.
unsigned char* wic_decode_image_buffer(const unsigned char* data, size_t size, bool keep_alpha, int* width, int* height, int* channels);

// The longest input file either program reads. A file length is a 32-bit
// value where these programs come from; a longer file is refused rather than
// read in part.
const size_t MAX_INPUT_FILE_BYTES = INT32_MAX;

// Reads a whole file of at most max_bytes into a malloc'ed buffer (the caller
// frees it). A longer regular file is refused by its length before any of it
// is read; any other source (a device, a pipe) is refused once it has given
// more than max_bytes, so that one without end costs no more than that.
// Returns false when the file cannot be opened or read, or is too long.
bool read_file_bytes(const std::wstring& path, size_t max_bytes, unsigned char** data, size_t* size);

// Writes width x height pixels of channels (3 BGR or 4 BGRA) bytes each,
// rows packed, to path as lossless PNG. Returns 1 on success, 0 on failure;
// a failure leaves no file at path (a temporary file is renamed into place).
int wic_encode_image(const std::wstring& path, int width, int height, int channels, const void* data);

// Writes the same kind of buffer as JPEG at the encoder's top quality,
// 4:4:4. The pixels are read as BGR; channels only sets the row length.
// Returns 1 or 0 like wic_encode_image.
int wic_encode_jpeg_image(const std::wstring& path, int width, int height, int channels, const void* data);
