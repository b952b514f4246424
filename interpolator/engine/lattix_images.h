// Checks of the images a caller hands to Lattix::process, shared by every
// path: the engine reads w x h x 3 bytes of each input and writes w x h x 3
// bytes of the output, so each buffer must hold exactly that shape.
#pragma once

#include "mat.h"

// Both inputs hold pixels of 3 bytes and have the same non-zero size.
// Reports and returns false otherwise.
bool check_input_pair(const ncnn::Mat& in0image, const ncnn::Mat& in1image);

// outimage holds w x h pixels of 3 bytes. Reports and returns false otherwise.
bool check_output_image(const ncnn::Mat& outimage, int w, int h);
