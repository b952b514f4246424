#include "warp.h"

#include <omp.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "command.h"
#include "gpu.h"
#include "lattix_programs.h"
#include "platform.h"

Warp::Warp()
{
    support_vulkan = true;
    pack1_pipeline = 0;
    pack4_pipeline = 0;
    pack8_pipeline = 0;
}

ncnn::Layer* Warp_layer_creator(void* /*userdata*/)
{
    return new Warp;
}

// ---------------------------------------------------------------------------
// compile-once caches

static std::atomic<int> compile_count(0);

int warp_compile_count()
{
    return compile_count.load();
}

// One program's SPIR-V words by device and storage format: words compiled
// for one format read another format's tensors as garbage, and words for one
// device need not suit another.
typedef std::map<int, std::vector<uint32_t> > ProgramCache;

static int cache_key(const ncnn::Option& opt)
{
    int flags = (opt.use_fp16_packed ? 1 : 0) | (opt.use_fp16_storage ? 2 : 0) | (opt.use_fp16_arithmetic ? 4 : 0);
    return opt.vulkan_device_index * 8 + flags;
}

// Returns the cached words, compiling them on first use; null when the text
// does not compile. Once filled, an entry never changes again, so the words
// may be read after the lock is released.
static const std::vector<uint32_t>* compile_once(ProgramCache& cache, ncnn::Mutex& lock, const char* text,
                                                 size_t size, const ncnn::Option& opt)
{
    ncnn::MutexLockGuard guard(lock);
    std::vector<uint32_t>& spirv = cache[cache_key(opt)];
    if (spirv.empty())
    {
        compile_count++;
        std::vector<uint32_t> words;
        if (ncnn::compile_spirv_module(text, (int)size, opt, words) != 0 || words.empty())
            return 0;
        spirv.swap(words);
    }
    return &spirv;
}

static const std::vector<uint32_t>* program_words(int elempack, const ncnn::Option& opt)
{
    if (elempack == 8)
    {
        static ProgramCache spirv;
        static ncnn::Mutex lock;
        return compile_once(spirv, lock, warp_pack8_comp_data, warp_pack8_comp_data_size, opt);
    }
    if (elempack == 4)
    {
        static ProgramCache spirv;
        static ncnn::Mutex lock;
        return compile_once(spirv, lock, warp_pack4_comp_data, warp_pack4_comp_data_size, opt);
    }
    static ProgramCache spirv;
    static ncnn::Mutex lock;
    return compile_once(spirv, lock, warp_comp_data, warp_comp_data_size, opt);
}

// ---------------------------------------------------------------------------
// pipelines

int Warp::create_pipeline(const ncnn::Option& _opt)
{
    if (!vkdev)
        return 0;

    // the pack-8 program knows no bfloat16 storage
    if (_opt.use_bf16_storage || _opt.use_bf16_packed)
    {
        fprintf(stderr, "Warp: bfloat16 tensors are not supported\n");
        return -1;
    }

    // the words must suit this layer's device, whichever index opt names
    ncnn::Option opt = _opt;
    opt.vulkan_device_index = vkdev->info.device_index();

    // pack-8 too, whatever the storage: ncnn never makes such tensors
    // itself, but a caller may hand one over in any storage format
    const int elempacks[3] = {1, 4, 8};
    ncnn::Pipeline** members[3] = {&pack1_pipeline, &pack4_pipeline, &pack8_pipeline};
    for (int i = 0; i < 3; i++)
    {
        const std::vector<uint32_t>* spirv = program_words(elempacks[i], opt);
        if (!spirv)
        {
            fprintf(stderr, "Warp: the pack-%d program does not compile\n", elempacks[i]);
            destroy_pipeline(opt);
            return -1;
        }

        ncnn::Pipeline* pipeline = new ncnn::Pipeline(vkdev);
        pipeline->set_optimal_local_size_xyz(4, 4, 4);
        if (pipeline->create(spirv->data(), spirv->size() * sizeof(uint32_t), std::vector<ncnn::vk_specialization_type>()) != 0)
        {
            fprintf(stderr, "Warp: the pack-%d pipeline cannot be created\n", elempacks[i]);
            delete pipeline;
            destroy_pipeline(opt);
            return -1;
        }
        *members[i] = pipeline;
    }
    return 0;
}

int Warp::destroy_pipeline(const ncnn::Option& /*opt*/)
{
    delete pack1_pipeline;
    pack1_pipeline = 0;
    delete pack4_pipeline;
    pack4_pipeline = 0;
    delete pack8_pipeline;
    pack8_pipeline = 0;
    return 0;
}

// ---------------------------------------------------------------------------
// input checks shared by both forwards

// The flow must cover the image pixel for pixel with at least the two
// displacement channels, in the same value type; anything else would read
// outside a tensor or the wrong plane. Prints why and returns false.
template<class Tensor>
static bool inputs_fit(const std::vector<Tensor>& bottom_blobs, const std::vector<Tensor>& top_blobs)
{
    if (bottom_blobs.size() != 2 || top_blobs.size() != 1)
    {
        fprintf(stderr, "Warp: needs two inputs (image, flow) and one output, got %d and %d\n",
                (int)bottom_blobs.size(), (int)top_blobs.size());
        return false;
    }
    const Tensor& image = bottom_blobs[0];
    const Tensor& flow = bottom_blobs[1];
    if (image.empty() || flow.empty())
    {
        fprintf(stderr, "Warp: empty %s\n", image.empty() ? "image" : "flow");
        return false;
    }
    if (image.d != 1 || flow.d != 1)
    {
        fprintf(stderr, "Warp: depth is not supported (image depth %d, flow depth %d)\n", image.d, flow.d);
        return false;
    }
    if (flow.w != image.w || flow.h != image.h)
    {
        fprintf(stderr, "Warp: flow of %d x %d for an image of %d x %d\n", flow.w, flow.h, image.w, image.h);
        return false;
    }
    if (flow.c * flow.elempack < 2)
    {
        fprintf(stderr, "Warp: the flow needs 2 channels, has %d\n", flow.c * flow.elempack);
        return false;
    }
    if (image.elempack == 0 || flow.elempack == 0 || image.elemsize / image.elempack != flow.elemsize / flow.elempack)
    {
        fprintf(stderr, "Warp: image and flow values differ in size (elemsize %d elempack %d, elemsize %d elempack %d)\n",
                (int)image.elemsize, image.elempack, (int)flow.elemsize, flow.elempack);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// CPU

// A sample position clamped to 0 .. max (NaN to 0), so that flooring it by
// truncation gives a column or row inside the picture. Two plain selections,
// which the compiler turns into vector max and min.
static inline float clamp_sample(float s, float max)
{
    s = s > 0.f ? s : 0.f;
    return s < max ? s : max;
}

// Where one row of output samples the image, the same for every channel:
// the top-left tap as an offset into a plane, the steps to the right tap
// (0 or 1) and to the bottom tap (0 or w), and the two weights. Clamping the
// sample rather than the two taps gives the same value inside the picture
// and the edge value itself outside it, where clamped taps would weigh one
// value by factors far from 0 .. 1.
struct RowTaps
{
    int* offset;
    int* step_x;
    int* step_y;
    float* alpha;
    float* beta;
};

// The arrays are restrict so that the compiler vectorises the loop.
static void find_taps(const float* flow_x, const float* flow_y, int y, int w, int h, int* __restrict offset,
                      int* __restrict step_x, int* __restrict step_y, float* __restrict alpha, float* __restrict beta)
{
    const float max_x = (float)(w - 1);
    const float max_y = (float)(h - 1);
    for (int x = 0; x < w; x++)
    {
        const float sx = clamp_sample((float)x + flow_x[x], max_x);
        const float sy = clamp_sample((float)y + flow_y[x], max_y);
        const int x0 = (int)sx;
        const int y0 = (int)sy;
        offset[x] = y0 * w + x0;
        step_x[x] = x0 < w - 1 ? 1 : 0;
        step_y[x] = y0 < h - 1 ? w : 0;
        alpha[x] = sx - (float)x0;
        beta[x] = sy - (float)y0;
    }
}

static void warp_row(const float* plane, const RowTaps& taps, float* out, int w)
{
    for (int x = 0; x < w; x++)
    {
        const float* p = plane + taps.offset[x];
        const int sx = taps.step_x[x];
        const int sy = taps.step_y[x];
        const float alpha = taps.alpha[x];
        const float beta = taps.beta[x];
        const float top = p[0] * (1.f - alpha) + p[sx] * alpha;
        const float bottom = p[sy] * (1.f - alpha) + p[sy + sx] * alpha;
        out[x] = bottom * beta + top * (1.f - beta);
    }
}

int Warp::forward(const std::vector<ncnn::Mat>& bottom_blobs, std::vector<ncnn::Mat>& top_blobs,
                  const ncnn::Option& opt) const
{
    if (!inputs_fit(bottom_blobs, top_blobs))
        return -1;

    const ncnn::Mat& image = bottom_blobs[0];
    const ncnn::Mat& flow = bottom_blobs[1];
    if (image.elemsize != 4 || image.elempack != 1 || flow.elempack != 1)
    {
        fprintf(stderr, "Warp: the CPU takes float32 tensors of elempack 1 (elemsize %d elempack %d)\n",
                (int)image.elemsize, image.elempack);
        return -1;
    }

    const int w = image.w;
    const int h = image.h;
    const int c = image.c;
    const int threads = opt.num_threads > 0 ? opt.num_threads : 1;

    ncnn::Mat& top = top_blobs[0];
    top.create(w, h, c, (size_t)4u, opt.blob_allocator);
    if (top.empty())
        return -100;

    // one row of taps per thread: five arrays of w
    ncnn::Mat scratch(w, 5, threads, (size_t)4u, opt.workspace_allocator);
    if (scratch.empty())
        return -100;

    const float* flow_x = flow.channel(0);
    const float* flow_y = flow.channel(1);

    // static schedule by hand: each thread takes a contiguous block of
    // channels (the first c mod n one more) and walks it row by row, a few
    // channels at a time, finding each row's taps once for those channels;
    // more would no longer share the cache with their rows' neighbourhoods
    const int group = 4;
    #pragma omp parallel num_threads(threads)
    {
        const int n = omp_get_num_threads();
        const int t = omp_get_thread_num();
        const int q0 = t * (c / n) + std::min(t, c % n);
        const int q1 = q0 + c / n + (t < c % n ? 1 : 0);

        ncnn::Mat mine = scratch.channel(t);
        const RowTaps taps = {(int*)mine.row(0), (int*)mine.row(1), (int*)mine.row(2), mine.row(3), mine.row(4)};
        for (int g = q0; g < q1; g += group)
        {
            for (int y = 0; y < h; y++)
            {
                find_taps(flow_x + (size_t)y * w, flow_y + (size_t)y * w, y, w, h, taps.offset, taps.step_x,
                          taps.step_y, taps.alpha, taps.beta);
                for (int q = g; q < std::min(g + group, q1); q++)
                    warp_row(image.channel(q), taps, top.channel(q).row(y), w);
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// GPU

int Warp::forward(const std::vector<ncnn::VkMat>& bottom_blobs, std::vector<ncnn::VkMat>& top_blobs,
                  ncnn::VkCompute& cmd, const ncnn::Option& opt) const
{
    if (!inputs_fit(bottom_blobs, top_blobs))
        return -1;

    const ncnn::VkMat& image = bottom_blobs[0];
    const ncnn::VkMat& flow = bottom_blobs[1];

    const ncnn::Pipeline* pipeline = image.elempack == 8   ? pack8_pipeline
                                     : image.elempack == 4 ? pack4_pipeline
                                     : image.elempack == 1 ? pack1_pipeline
                                                           : 0;
    if (!pipeline)
    {
        fprintf(stderr, "Warp: no GPU program for an image of elempack %d\n", image.elempack);
        return -1;
    }

    ncnn::VkMat& top = top_blobs[0];
    top.create(image.w, image.h, image.c, image.elemsize, image.elempack, opt.blob_vkallocator);
    if (top.empty())
        return -100;

    std::vector<ncnn::VkMat> bindings(3);
    bindings[0] = image;
    bindings[1] = flow;
    bindings[2] = top;

    // the flow is read value by value: a packed flow holds dx and dy side by
    // side in its first plane, an unpacked one a plane apart at its own step
    std::vector<ncnn::vk_constant_type> constants(7);
    constants[0].i = top.w;
    constants[1].i = top.h;
    constants[2].i = top.c;
    constants[3].i = (int)top.cstep;
    constants[4].i = (int)image.cstep;
    constants[5].i = flow.elempack;
    constants[6].i = flow.elempack == 1 ? (int)flow.cstep : 1;

    cmd.record_pipeline(pipeline, bindings, constants, top);
    return 0;
}
