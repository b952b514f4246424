// TTA post-processing: the eight network outputs mapped back through the
// inverse of their variant's map and averaged, then as postproc.comp.
// Storage variant by define: none (planar floats), FP16S (16-bit network side),
// INT8S (16-bit network side, interleaved bytes out).
#version 450

#if defined(FP16S) || defined(INT8S)
#extension GL_EXT_shader_16bit_storage : require
#define net_t float16_t
#else
#define net_t float
#endif

#if defined(INT8S)
#extension GL_EXT_shader_8bit_storage : require
#define pixel_t uint8_t
#else
#define pixel_t float
#endif

layout(constant_id = 0) const int bgr = 0;

layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(binding = 0) readonly buffer bottom_blob0 { net_t bottom_blob0_data[]; };
layout(binding = 1) readonly buffer bottom_blob1 { net_t bottom_blob1_data[]; };
layout(binding = 2) readonly buffer bottom_blob2 { net_t bottom_blob2_data[]; };
layout(binding = 3) readonly buffer bottom_blob3 { net_t bottom_blob3_data[]; };
layout(binding = 4) readonly buffer bottom_blob4 { net_t bottom_blob4_data[]; };
layout(binding = 5) readonly buffer bottom_blob5 { net_t bottom_blob5_data[]; };
layout(binding = 6) readonly buffer bottom_blob6 { net_t bottom_blob6_data[]; };
layout(binding = 7) readonly buffer bottom_blob7 { net_t bottom_blob7_data[]; };
layout(binding = 8) readonly buffer alpha_blob { net_t alpha_blob_data[]; };
layout(binding = 9) writeonly buffer top_blob { pixel_t top_blob_data[]; };

layout(push_constant) uniform parameter
{
    int w;
    int h;
    int cstep;
    int outw;
    int outh;
    int outcstep;
    int offset_x;
    int gx_max;
    int crop_x;
    int crop_y;
    int channels;
    int alphaw;
    int alphah;
} p;

void store_pixel(int gx, int gy, int gz, float v)
{
#if defined(INT8S)
    int v_offset = gy * p.outw + gx + p.offset_x;
    uint v32 = uint(clamp(floor(v), 0.0, 255.0));
    int i = (bgr == 1 && gz != 3) ? v_offset * p.channels + 2 - gz : v_offset * p.channels + gz;
    top_blob_data[i] = uint8_t(v32);
#else
    // the CPU truncates toward zero and clamps, so the added 0.5 rounds
    top_blob_data[gz * p.outcstep + gy * p.outw + gx + p.offset_x] = v;
#endif
}

float average_variants(int gz, int sx, int sy)
{
    int gzi = gz * p.cstep;
    int w = p.w;
    int h = p.h;
    float v0 = float(bottom_blob0_data[gzi + sy * w + sx]);
    float v1 = float(bottom_blob1_data[gzi + sy * w + (w - 1 - sx)]);
    float v2 = float(bottom_blob2_data[gzi + (h - 1 - sy) * w + (w - 1 - sx)]);
    float v3 = float(bottom_blob3_data[gzi + (h - 1 - sy) * w + sx]);
    float v4 = float(bottom_blob4_data[gzi + sx * h + sy]);
    float v5 = float(bottom_blob5_data[gzi + sx * h + (h - 1 - sy)]);
    float v6 = float(bottom_blob6_data[gzi + (w - 1 - sx) * h + (h - 1 - sy)]);
    float v7 = float(bottom_blob7_data[gzi + (w - 1 - sx) * h + sy]);
    return (((((((v0 + v1) + v2) + v3) + v4) + v5) + v6) + v7) * 0.125;
}

void main()
{
    int gx = int(gl_GlobalInvocationID.x);
    int gy = int(gl_GlobalInvocationID.y);
    int gz = int(gl_GlobalInvocationID.z);

    if (gx >= p.gx_max || gy >= p.outh || gz >= p.channels)
        return;

    float v;
    if (gz == 3)
        v = float(alpha_blob_data[gy * p.alphaw + gx]);
    else
        v = average_variants(gz, gx + p.crop_x, gy + p.crop_y) * 255.0;

    store_pixel(gx, gy, gz, v + 0.5);
}
