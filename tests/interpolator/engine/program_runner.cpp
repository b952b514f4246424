// Test runner of one compute program: see program_runner.h.
#include "program_runner.h"

#include "command.h"

// Turns a storage form into ncnn options, builds host tensors in the matching sfp layout, and runs
// one compiled program over them. The tensors and the ProgramRunner must be made from the same
// options, because run copies raw bytes and converts nothing. Callers check ok() after
// construction; results of run are read from the same host tensors with sfp_get.
ncnn::Option storage_option(const StorageForm& form)
{
    ncnn::Option opt;
    opt.use_vulkan_compute = true;
    opt.use_fp16_storage = form.fp16_storage;
    opt.use_fp16_packed = form.fp16_packed;
    opt.use_fp16_arithmetic = false;
    opt.use_int8_storage = form.int8_storage;
    opt.vulkan_device_index = ncnn::get_default_gpu_index();
    return opt;
}

size_t sfp_size(const ncnn::Option& opt)
{
    return opt.use_fp16_storage || opt.use_fp16_packed ? 2u : 4u;
}

static void fill_all(ncnn::Mat& m, float fill)
{
    // total() counts cstep x c, so the alignment padding is filled too: a 5 x 3 plane of halves
    // takes 30 bytes, rounded up to 32, giving a cstep of 16 values.
    size_t count = m.total() * m.elempack;
    for (size_t i = 0; i < count; i++)
        sfp_set(m, i, fill);
}

ncnn::Mat sfp_planes(int w, int h, int c, float fill, const ncnn::Option& opt)
{
    ncnn::Mat m;
    m.create(w, h, c, sfp_size(opt), 1);
    fill_all(m, fill);
    return m;
}

ncnn::Mat sfp_vec4s(int w, int h, float fill, const ncnn::Option& opt)
{
    ncnn::Mat m;
    m.create(w, h, 1, sfp_size(opt) * 4, 4);
    fill_all(m, fill);
    return m;
}

float sfp_get(const ncnn::Mat& m, size_t i)
{
    // Bytes per scalar: 8 / 4 = 2 for a packed half, 16 / 4 = 4 for a packed float. Anything but 2
    // is read as float, so byte tensors must not come here.
    if (m.elemsize / m.elempack == 2)
        return ncnn::float16_to_float32(((const unsigned short*)m.data)[i]);
    return ((const float*)m.data)[i];
}

void sfp_set(ncnn::Mat& m, size_t i, float v)
{
    if (m.elemsize / m.elempack == 2)
        ((unsigned short*)m.data)[i] = ncnn::float32_to_float16(v);
    else
        ((float*)m.data)[i] = v;
}

float sfp_round(float v, const ncnn::Option& opt)
{
    if (sfp_size(opt) == 2)
        return ncnn::float16_to_float32(ncnn::float32_to_float16(v));
    return v;
}

// Each early return leaves created false, so run refuses to work and the destructor at most
// deletes a null pipeline.
ProgramRunner::ProgramRunner(const char* text, size_t size, const ncnn::Option& _opt, int local_z,
                             const std::vector<ncnn::vk_specialization_type>& specializations)
    : vkdev(0), opt(_opt), pipeline(0), created(false)
{
    if (ncnn::create_gpu_instance() != 0 || ncnn::get_gpu_count() == 0)
        return;

    vkdev = ncnn::get_gpu_device(opt.vulkan_device_index);
    if (!vkdev)
        return;

    std::vector<uint32_t> spirv;
    if (ncnn::compile_spirv_module(text, (int)size, opt, spirv) != 0)
        return;

    pipeline = new ncnn::Pipeline(vkdev);
    pipeline->set_optimal_local_size_xyz(8, 8, local_z);
    created = pipeline->create(spirv.data(), spirv.size() * sizeof(uint32_t), specializations) == 0;
}

ProgramRunner::~ProgramRunner()
{
    delete pipeline;
}

bool ProgramRunner::ok() const
{
    return created;
}

int ProgramRunner::run(std::vector<ncnn::Mat>& tensors, const std::vector<ncnn::vk_constant_type>& constants,
                       int dispatch_w, int dispatch_h, int dispatch_c) const
{
    if (!created)
        return -1;

    ncnn::VkAllocator* blob_allocator = vkdev->acquire_blob_allocator();
    ncnn::VkAllocator* staging_allocator = vkdev->acquire_staging_allocator();

    ncnn::Option run_opt = opt;
    run_opt.blob_vkallocator = blob_allocator;
    run_opt.workspace_vkallocator = blob_allocator;
    run_opt.staging_vkallocator = staging_allocator;

    int ret = 0;
    {
        // This scope destroys cmd and the bindings, which hold memory from the borrowed
        // allocators, before those are reclaimed below.
        ncnn::VkCompute cmd(vkdev);

        std::vector<ncnn::VkMat> bindings(tensors.size());
        for (size_t i = 0; i < tensors.size(); i++)
        {
            cmd.record_clone(tensors[i], bindings[i], run_opt);

            // push constants are built from the host tensors' cstep
            if (bindings[i].cstep != tensors[i].cstep)
                ret = -1;
        }

        // Carries only the invocation counts. ncnn rounds them up to whole workgroups: a width of
        // 10 with local size 8 runs 16 invocations.
        ncnn::VkMat dispatcher;
        dispatcher.w = dispatch_w;
        dispatcher.h = dispatch_h;
        dispatcher.c = dispatch_c;
        cmd.record_pipeline(pipeline, bindings, constants, dispatcher);

        for (size_t i = 0; i < tensors.size(); i++)
            cmd.record_clone(bindings[i], tensors[i], run_opt);

        // Everything above was only recorded; the device runs here, and a cstep mismatch skips it.
        if (ret == 0)
            ret = cmd.submit_and_wait() == 0 ? 0 : -1;
    }

    vkdev->reclaim_blob_allocator(blob_allocator);
    vkdev->reclaim_staging_allocator(staging_allocator);
    return ret;
}

// The constant is a 4-byte union, so the choice must match the type the program declares: int 1
// and float 1.0 have different bits.
ncnn::vk_constant_type int_constant(int i)
{
    ncnn::vk_constant_type c;
    c.i = i;
    return c;
}

ncnn::vk_constant_type float_constant(float f)
{
    ncnn::vk_constant_type c;
    c.f = f;
    return c;
}
