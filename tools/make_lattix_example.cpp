// Writes the example model of lattix that ships in models/ and, optionally,
// the two example frames that scripts/run-example interpolates between.
//
//   make_lattix_example <model dir> [<frame0 .png> <frame1 .png>]
//
// The model is a generation-4 flow network of our own with weights we chose,
// not a trained one: its flow estimate (a 1x1 convolution over both frames
// and the time-step map) has all-zero weights, so it always says "no
// motion"; both frames are warped by that zero flow with the "lattix.Warp"
// layer (the identity), and the output is their even blend, whatever the
// time step. It shows the whole path a real model takes through lattix.
// Like a real generation-4 model it names its four flow stages "flow0" to
// "flow3" (five channels: the flows to each frame and a mask), each made
// from the one before, so that -x and -z can extract and feed them back.
#include <stdio.h>

#include <string>
#include <vector>

#include "image_codec.h"
#include "model_writer.h"
#include "unicode.h"

static bool write_even_blend_model(const std::string& dir)
{
    std::vector<ModelLayer> layers;
    layers.push_back(input_layer("in0"));
    layers.push_back(input_layer("in1"));
    layers.push_back(input_layer("in2"));
    // each frame feeds the flow estimate and its warp
    layers.push_back(split_layer("split0", "in0", {"in0_flow", "in0_warp"}));
    layers.push_back(split_layer("split1", "in1", {"in1_flow", "in1_warp"}));
    layers.push_back(concat_layer("concat", {"in0_flow", "in1_flow", "in2"}, "frames_and_time"));
    layers.push_back(convolution_layer("flow_estimate", "frames_and_time", "flow0", 5, 7, 1, 0,
                                       std::vector<float>(5 * 7, 0.f), std::vector<float>(5, 0.f)));
    // the later stages would refine the flow; ours keep it
    layers.push_back(binary_op_scalar_layer("stage1", "flow0", "flow1", 2, 1.f));
    layers.push_back(binary_op_scalar_layer("stage2", "flow1", "flow2", 2, 1.f));
    layers.push_back(binary_op_scalar_layer("stage3", "flow2", "flow3", 2, 1.f));
    layers.push_back(slice_layer("split_flow", "flow3", {"flow_to0", "flow_to1", "mask"}, {2, 2, 1}));
    layers.push_back(warp_layer("warp0", "in0_warp", "flow_to0", "warped0"));
    layers.push_back(warp_layer("warp1", "in1_warp", "flow_to1", "warped1"));
    layers.push_back(binary_op_layer("sum", "warped0", "warped1", "sum", 0));
    layers.push_back(binary_op_scalar_layer("half", "sum", "out0", 2, 0.5f));
    return write_model(layers, dir + "/flownet.param", dir + "/flownet.bin");
}

// A colour gradient with a ball and a bar that move between the two frames.
static bool write_example_frame(const std::string& path, int frame)
{
    const int w = 128, h = 96;
    std::vector<unsigned char> px((size_t)w * h * 3);
    const int ball_x = 36 + 48 * frame, bar_y = 20 + 40 * frame;
    for (int y = 0; y < h; y++)
    {
        for (int x = 0; x < w; x++)
        {
            unsigned char* p = &px[((size_t)y * w + x) * 3];
            p[0] = (unsigned char)(70 + 140 * y / h);                 // B
            p[1] = (unsigned char)(50 + 110 * x / w);                 // G
            p[2] = (unsigned char)(190 - 90 * (x + y) / (w + h));     // R

            const int dx = x - ball_x, dy = y - 48;
            if (dx * dx + dy * dy < 18 * 18)
            {
                p[0] = 30;
                p[1] = 200;
                p[2] = 250;
            }
            if (x >= 100 && x < 116 && y >= bar_y && y < bar_y + 24)
                p[0] = p[1] = p[2] = 20;
        }
    }
    return wic_encode_image(wide_from_bytes(path), w, h, 3, px.data()) == 1;
}

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4)
    {
        fprintf(stderr, "usage: make_lattix_example <model dir> [<frame0 .png> <frame1 .png>]\n");
        return 1;
    }

    if (!write_even_blend_model(argv[1]))
    {
        fprintf(stderr, "cannot write the model into %s\n", argv[1]);
        return 1;
    }

    for (int i = 0; argc == 4 && i < 2; i++)
    {
        if (!write_example_frame(argv[2 + i], i))
        {
            fprintf(stderr, "cannot write %s\n", argv[2 + i]);
            return 1;
        }
    }
    return 0;
}
