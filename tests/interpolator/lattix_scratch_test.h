// Base of the lattix tests that run the program: a scratch directory, the
// program run in it on lavapipe, frames written and read as image files.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "decode_image.h"
#include "image_codec.h"
#include "lattix_fixtures.h"
#include "read_file.h"
#include "run_process.h"
#include "scratch_dir.h"
#include "unicode.h"

class LattixScratchTest : public testing::Test
{
protected:
    // Runs lattix with args in the scratch directory on lavapipe. A time-out
    // or a death by signal fails the test, unless the test's own options
    // stopped the program.
    RunResult run_lattix(const std::vector<std::string>& args, RunOptions options = RunOptions())
    {
        std::vector<std::string> argv = {LATTIX_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        options.cwd = dir.root;
        options.env.push_back(LAVAPIPE_ENV);
        options.env.push_back("LC_ALL=C");
        RunResult r = run_process(argv, options);
        EXPECT_FALSE(r.timed_out);
        if (!r.stopped && !r.memory_exceeded)
        {
            EXPECT_EQ(r.signal, 0);
        }
        return r;
    }

    bool write_frame_png(const std::string& name, const Frame& frame)
    {
        return wic_encode_image(dir.wide(name), frame.w, frame.h, 3, frame.pixels.data()) == 1;
    }

    // The image file as BGR; w 0 when it does not decode.
    Frame read_frame(const std::string& name)
    {
        Frame frame = {0, 0, {}};
        int c = 0;
        unsigned char* px = decode_image_file(dir.wide(name), &frame.w, &frame.h, &c, false);
        if (!px)
        {
            frame.w = frame.h = 0;
            return frame;
        }
        frame.pixels.assign(px, px + (size_t)frame.w * frame.h * 3);
        free(px);
        return frame;
    }

    ScratchDir dir;
};
