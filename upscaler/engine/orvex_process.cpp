// Orvex::process: tiled upscaling of one BGR(A) image.
//
// Each row of tiles is one strip of input rows (the band plus up to
// tile_margin rows above and below) uploaded once; every tile of the row is
// pre-processed from it, run through the network (eight times with TTA),
// post-processed into the row's output buffer, and the row is downloaded
// into outimage. All state lives on the call, so threads may share an engine.
#include "orvex.h"

#include <stdio.h>

#include <algorithm>
#include <new>
#include <vector>

#include "bicubic_layer.h"
#include "gpu.h"
#include "gpu_memory_guard.h"

// Values fixed for one call.
struct Orvex::Call
{
    // Both buffers belong to the caller and are addressed as packed rows of w * channels bytes,
    // scaled for the output.
    const unsigned char* inpixels;
    unsigned char* outpixels;
    int w;
    int h;
    int channels;
    int scale;
    int tilesize;
    int margin;
    int xtiles;
    int ytiles;
    bool raw;        // bytes in and out, converted by the int8s modules
    size_t elemsize; // of the network-side buffers: 2 with fp16 storage, else 4
    const ncnn::Layer* alpha_resizer; // null for BGR and at scale 1
    ncnn::Option opt; // net.opt with this call's allocators
};

// Runs what has been recorded, waits for it, and empties the recorder for the next batch. After a
// failure the recorder is not reset, and the callers give up on the row.
static int submit_and_reset(ncnn::VkCompute& cmd)
{
    int ret = cmd.submit_and_wait();
    if (ret != 0)
    {
        fprintf(stderr, "orvex submit_and_wait failed %d\n", ret);
        return -1;
    }
    cmd.reset();
    return 0;
}

// The values are positional: their order must match the thirteen constants the shader declares.
static void set_constants(std::vector<ncnn::vk_constant_type>& constants, const int values[13])
{
    constants.resize(13);
    for (int i = 0; i < 13; i++)
        constants[i].i = values[i];
}

int Orvex::process(const ncnn::Mat& inimage, ncnn::Mat& outimage) const
{
    if (!preproc_pipeline || !postproc_pipeline || !bicubic_2x || !bicubic_3x || !bicubic_4x)
    {
        fprintf(stderr, "orvex process without a loaded model\n");
        return -1;
    }
    if (!inimage.data || !outimage.data || inimage.w < 1 || inimage.h < 1 || (inimage.elempack != 3 && inimage.elempack != 4))
    {
        fprintf(stderr, "orvex process: invalid image %d x %d, %d channels\n", inimage.w, inimage.h, inimage.elempack);
        return -1;
    }
    // These are set by hand after load, and the tile counts below divide by tilesize.
    if (scale < 1 || tilesize < 1 || tile_margin < 0)
    {
        fprintf(stderr, "orvex process: invalid scale %d, tilesize %d or tile_margin %d\n", scale, tilesize, tile_margin);
        return -1;
    }

    Call call;
    call.inpixels = (const unsigned char*)inimage.data;
    call.outpixels = (unsigned char*)outimage.data;
    call.w = inimage.w;
    call.h = inimage.h;
    call.channels = inimage.elempack;
    call.scale = scale;
    call.tilesize = tilesize;
    call.margin = tile_margin;
    // Rounds up so that a partial tile counts: width 500 with tilesize 200 gives 699 / 200 = 3
    // tiles, the last 100 wide.
    call.xtiles = (call.w + tilesize - 1) / tilesize;
    call.ytiles = (call.h + tilesize - 1) / tilesize;
    // Must follow the same rule as select_orvex_modules, or the buffers would not match the loaded
    // shaders.
    call.raw = net.opt.use_fp16_storage && net.opt.use_int8_storage;
    call.elemsize = net.opt.use_fp16_storage ? 2u : 4u;

    const ncnn::VulkanDevice* vkdev = net.vulkan_device();
    ncnn::Layer* own_resizer = 0;
    ncnn::VkAllocator* blob_vkallocator = 0;
    ncnn::VkAllocator* staging_vkallocator = 0;

    // ncnn and the driver throw std::bad_alloc when memory runs out: the
    // call then fails as any other, having given back what it took
    int ret = -1;
    bool out_of_memory = false;
    try
    {
        // factors beyond 4 get a layer of their own for this call, so the
        // alpha is resized like at 2, 3 and 4 instead of being read past its
        // plane
        call.alpha_resizer = 0;
        if (call.channels == 4 && scale > 1)
        {
            if (scale <= 4)
                call.alpha_resizer = scale == 2 ? bicubic_2x : scale == 3 ? bicubic_3x : bicubic_4x;
            else
                call.alpha_resizer = own_resizer = create_bicubic_layer(net, scale);
            // Nothing has been acquired yet at this point, so a plain return leaks nothing.
            if (!call.alpha_resizer)
                return -1;
        }

        blob_vkallocator = vkdev->acquire_blob_allocator();
        staging_vkallocator = vkdev->acquire_staging_allocator();

        // A copy, so that concurrent calls each use their own allocators and leave the shared
        // net.opt untouched.
        call.opt = net.opt;
        call.opt.blob_vkallocator = blob_vkallocator;
        call.opt.workspace_vkallocator = blob_vkallocator;
        call.opt.staging_vkallocator = staging_vkallocator;

        // Becomes 0 only once the set-up is complete; the first row that fails then ends the loop.
        ret = 0;
        for (int yi = 0; yi < call.ytiles && ret == 0; yi++)
            ret = process_row(call, yi);
    }
    catch (const std::bad_alloc&)
    {
        fprintf(stderr, "orvex upscaling of a %d x %d image does not fit in memory\n", call.w, call.h);
        ret = -1;
        out_of_memory = true;
    }
    // Reached after success, failure and exception alike. The GPU buffers made from these
    // allocators have gone by now, since they live inside process_row.
    give_back_call_allocators(vkdev, blob_vkallocator, staging_vkallocator, out_of_memory);

    destroy_bicubic_layer(net, own_resizer);

    return ret;
}

int Orvex::process_row(const Call& call, int yi) const
{
    const int W = call.w;
    const int C = call.channels;
    const int S = call.scale;
    const int T = call.tilesize;
    const int P = call.margin;

    // With h 500, tiles of 200 and margin 10, row 1 covers 200 to 400 and uploads 190 to 410. Row
    // 2 covers 400 to 500 and uploads 390 to 500, because the strip is cut at the image edge.
    const int y0 = yi * T;
    const int y1 = std::min(y0 + T, call.h);
    const int s0 = std::max(y0 - P, 0);
    const int s1 = std::min(y0 + T + P, call.h);
    const int R = (y1 - y0) * S;

    ncnn::VkCompute cmd(net.vulkan_device());

    // upload the strip
    ncnn::VkMat strip;
    {
        const unsigned char* rows = call.inpixels + (size_t)s0 * W * C;
        if (call.raw)
        {
            // Wraps the caller's rows without copying them; the const is cast away only because
            // Mat takes a plain pointer.
            ncnn::Mat strip_cpu(W, s1 - s0, (void*)rows, (size_t)C, C);
            // ncnn rounds cstep up to 16 bytes; copy the caller's rows and no more
            strip_cpu.cstep = (size_t)W * (s1 - s0);
            cmd.record_clone(strip_cpu, strip, call.opt);
        }
        else
        {
            ncnn::Mat strip_cpu = ncnn::Mat::from_pixels(rows, C == 3 ? ncnn::Mat::PIXEL_BGR2RGB : ncnn::Mat::PIXEL_BGRA2RGBA, W, s1 - s0);
            // A failed conversion leaves strip empty as well, so the one check below reports both
            // cases.
            if (!strip_cpu.empty())
                cmd.record_clone(strip_cpu, strip, call.opt);
        }
        if (strip.empty())
        {
            fprintf(stderr, "orvex strip upload failed, %d x %d\n", W, s1 - s0);
            return -1;
        }
    }

    // With several tiles, the upload and each tile are submitted separately. A row of one tile
    // without TTA keeps everything in one batch, which runs at the final submit after the download
    // is recorded.
    if (call.xtiles > 1 && submit_and_reset(cmd) != 0)
        return -1;

    // Holds this row of tiles only, without margins: interleaved bytes in raw mode, otherwise one
    // plane of 4-byte floats per channel.
    ncnn::VkMat rowout;
    if (call.raw)
        rowout.create(W * S, R, (size_t)C, C, call.opt.blob_vkallocator);
    else
        rowout.create(W * S, R, C, (size_t)4u, 1, call.opt.blob_vkallocator);
    if (rowout.empty())
    {
        fprintf(stderr, "orvex row output allocation failed, %d x %d\n", W * S, R);
        return -1;
    }

    const int total = call.xtiles * call.ytiles;
    for (int xi = 0; xi < call.xtiles; xi++)
    {
        if (process_tile(call, cmd, strip, rowout, yi, xi) != 0)
            return -1;

        if (call.xtiles > 1 && submit_and_reset(cmd) != 0)
            return -1;

        if (!quiet)
        {
            // Counts the tiles before this one, so the first prints 0.00% and the last stays below
            // 100: with 3 x 2 tiles it is 5 / 6, or 83.33%.
            float progress = (float)(yi * call.xtiles + xi) / (float)total * 100.f;
            fprintf(stderr, "%.2f%%\n", progress);
        }
    }

    // download into the output rows
    unsigned char* outrows = call.outpixels + (size_t)y0 * S * W * S * C;
    // out_cpu wraps the caller's rows, so the download lands there with no further copy. Its shape
    // must equal that of rowout.
    if (call.raw)
    {
        ncnn::Mat out_cpu(W * S, R, (void*)outrows, (size_t)C, C);
        out_cpu.cstep = (size_t)W * S * R; // no bytes beyond the caller's rows
        cmd.record_clone(rowout, out_cpu, call.opt);
        return submit_and_reset(cmd);
    }

    ncnn::Mat out_cpu;
    cmd.record_clone(rowout, out_cpu, call.opt);
    if (submit_and_reset(cmd) != 0)
        return -1;
    // Can be tested only after the submit, since the download is complete only then.
    if (out_cpu.empty())
    {
        fprintf(stderr, "orvex row download failed, %d x %d\n", W * S, R);
        return -1;
    }
    // Undoes the channel swap made when the strip was uploaded.
    out_cpu.to_pixels(outrows, C == 3 ? ncnn::Mat::PIXEL_RGB2BGR : ncnn::Mat::PIXEL_RGBA2BGRA);
    return 0;
}

int Orvex::process_tile(const Call& call, ncnn::VkCompute& cmd, const ncnn::VkMat& strip, ncnn::VkMat& rowout, int yi, int xi) const
{
    const int W = call.w;
    const int C = call.channels;
    const int S = call.scale;
    const int T = call.tilesize;
    const int P = call.margin;
    ncnn::VkAllocator* blob_vkallocator = call.opt.blob_vkallocator;

    const int x0 = xi * T;
    const int x1 = std::min(x0 + T, W);
    const int y0 = yi * T;
    const int y1 = std::min(y0 + T, call.h);
    const int tw = x1 - x0;
    const int th = y1 - y0;
    // The margin is added on all sides, even at the image edge, where the shader has to fill it: a
    // last tile 100 wide with margin 10 is 120 wide.
    const int tilew = tw + 2 * P;
    const int tileh = th + 2 * P;
    const int variants = spatial_tta ? 8 : 1;

    // network input tiles (TTA 4 to 7 transposed) and the alpha plane
    std::vector<ncnn::VkMat> tiles(variants);
    for (int k = 0; k < variants; k++)
    {
        if (k < 4)
            tiles[k].create(tilew, tileh, 3, call.elemsize, 1, blob_vkallocator);
        else
            tiles[k].create(tileh, tilew, 3, call.elemsize, 1, blob_vkallocator);
        if (tiles[k].empty())
        {
            fprintf(stderr, "orvex tile allocation failed, %d x %d\n", tilew, tileh);
            return -1;
        }
    }
    ncnn::VkMat alpha;
    if (C == 4)
    {
        // Alpha does not pass through the network, so its plane has no margin.
        alpha.create(tw, th, 1, call.elemsize, 1, blob_vkallocator);
        if (alpha.empty())
        {
            fprintf(stderr, "orvex alpha allocation failed, %d x %d\n", tw, th);
            return -1;
        }
    }

    // pre-processing
    {
        // Strip first, then the tiles, then alpha: 3 bindings, or 10 with TTA. Alpha keeps its
        // slot for BGR too, as an empty buffer with zero sizes in the constants.
        std::vector<ncnn::VkMat> bindings(variants + 2);
        bindings[0] = strip;
        for (int k = 0; k < variants; k++)
            bindings[1 + k] = tiles[k];
        bindings[variants + 1] = alpha;

        // The strip spans the full width, so x0 is an image position, but its rows start at s0.
        // min(y0, P) is where the tile starts in it: 0 for the first row, 10 for y0 200 with
        // margin 10. One cstep serves all tiles, as transposing keeps the area.
        const int values[13] = {strip.w, strip.h, (int)strip.cstep, tilew, tileh, (int)tiles[0].cstep,
                                P, P, x0, std::min(y0, P), C, C == 4 ? tw : 0, C == 4 ? th : 0};
        std::vector<ncnn::vk_constant_type> constants;
        set_constants(constants, values);

        // Carries only the extent of the dispatch, no data; the third axis runs over the colours
        // and alpha.
        ncnn::VkMat dispatcher;
        dispatcher.w = tilew;
        dispatcher.h = tileh;
        dispatcher.c = C;
        cmd.record_pipeline(preproc_pipeline, bindings, constants, dispatcher);
    }

    // the network, once per variant
    std::vector<ncnn::VkMat> outs(variants);
    for (int k = 0; k < variants; k++)
    {
        // Each variant needs a fresh extractor, because an extractor keeps the blobs it has
        // already computed.
        ncnn::Extractor ex = net.create_extractor();
        ex.set_blob_vkallocator(blob_vkallocator);
        ex.set_workspace_vkallocator(blob_vkallocator);
        ex.set_staging_vkallocator(call.opt.staging_vkallocator);
        int ret = ex.input("data", tiles[k]);
        if (ret == 0)
            ret = ex.extract("output", outs[k], cmd);
        if (ret != 0)
        {
            fprintf(stderr, "orvex network data -> output failed %d\n", ret);
            return -1;
        }

        // the post-processing reads the output as three planes of tile * scale
        const int outw = (k < 4 ? tilew : tileh) * S;
        const int outh = (k < 4 ? tileh : tilew) * S;
        const ncnn::VkMat& out = outs[k];
        // Checked before the shader is recorded, since it would otherwise read outside the output.
        // A 2x model run at scale 4 turns a 120-wide tile into 240 where 480 is expected.
        if (out.w != outw || out.h != outh || out.c != 3 || out.elempack != 1 || out.elemsize != call.elemsize)
        {
            fprintf(stderr, "orvex network output %d x %d x %d (elemsize %d, elempack %d) does not fit %d x %d x 3 at scale %d;"
                            " check that the model upscales by the -s factor\n",
                    out.w, out.h, out.c, (int)out.elemsize, out.elempack, outw, outh, S);
            return -1;
        }

        // With TTA each network run is a batch of its own, the first one including the
        // pre-processing. The results stay alive in outs until they are merged.
        if (spatial_tta && submit_and_reset(cmd) != 0)
            return -1;
    }

    ncnn::VkMat resized;
    if (C == 4 && resize_alpha(call, cmd, alpha, resized) != 0)
        return -1;

    // post-processing
    {
        // The order differs from the pre-processing: network outputs first, then alpha, with the
        // row buffer last.
        std::vector<ncnn::VkMat> bindings(variants + 2);
        for (int k = 0; k < variants; k++)
            bindings[k] = outs[k];
        bindings[variants] = resized;
        bindings[variants + 1] = rowout;

        // Output width of this tile without margins: for width 500, scale 2 and x0 400 it is
        // min(1000 - 800, 400) = 200.
        const int gx_max = std::min(W * S - x0 * S, T * S);
        // P * S skips the enlarged margin in the network output, and x0 * S places the tile in the
        // row. No vertical offset is passed, because rowout starts at this row of tiles.
        const int values[13] = {outs[0].w, outs[0].h, (int)outs[0].cstep, W * S, th * S, (int)rowout.cstep,
                                x0 * S, gx_max, P * S, P * S, C, C == 4 ? resized.w : 0, C == 4 ? resized.h : 0};
        std::vector<ncnn::vk_constant_type> constants;
        set_constants(constants, values);

        ncnn::VkMat dispatcher;
        dispatcher.w = gx_max;
        dispatcher.h = th * S;
        dispatcher.c = C;
        cmd.record_pipeline(postproc_pipeline, bindings, constants, dispatcher);
    }

    return 0;
}

int Orvex::resize_alpha(const Call& call, ncnn::VkCompute& cmd, const ncnn::VkMat& alpha, ncnn::VkMat& resized) const
{
    // Alpha reaches here without a resizer only at scale 1, where the plane already has its final
    // size and is shared, not copied.
    if (!call.alpha_resizer)
    {
        resized = alpha;
        return 0;
    }

    // Only records the resize into cmd, after the pre-processing that fills alpha, so the pixels
    // exist once the batch has run.
    int ret = call.alpha_resizer->forward(alpha, resized, cmd, call.opt);
    // The size is checked because the post-processing relies on it: a 100 x 200 plane at scale 3
    // must become 300 x 600.
    if (ret != 0 || resized.w != alpha.w * call.scale || resized.h != alpha.h * call.scale)
    {
        fprintf(stderr, "orvex alpha resize x%d failed %d\n", call.scale, ret);
        return -1;
    }
    return 0;
}
