// Post-processing: the network's output tile back to 0..255, plus the resized
// alpha, written into the tile's place in the output rows.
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

layout(binding = 0) readonly buffer bottom_blob { net_t bottom_blob_data[]; };
layout(binding = 1) readonly buffer alpha_blob { net_t alpha_blob_data[]; };
layout(binding = 2) writeonly buffer top_blob { pixel_t top_blob_data[]; };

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
        v = float(bottom_blob_data[gz * p.cstep + (gy + p.crop_y) * p.w + gx + p.crop_x]) * 255.0;

    store_pixel(gx, gy, gz, v + 0.5);
}
