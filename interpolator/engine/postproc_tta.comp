// Post-processing for spatial TTA: for each frame pixel the eight variants of
// the padded output (w x h is variant 0's size; variants 4 to 7 are h wide and
// w high) are read at the pixel's flipped or transposed place and averaged,
// then converted as in postproc.comp.
#version 450

#if NCNN_fp16_storage
#extension GL_EXT_shader_16bit_storage : require
#endif
#if NCNN_int8_storage
#extension GL_EXT_shader_8bit_storage : require
#endif

layout(constant_id = 0) const int bgr = 0;

// the local size is set by the pipeline
layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(binding = 0) readonly buffer bottom_blob0 { sfp bottom_blob0_data[]; };
layout(binding = 1) readonly buffer bottom_blob1 { sfp bottom_blob1_data[]; };
layout(binding = 2) readonly buffer bottom_blob2 { sfp bottom_blob2_data[]; };
layout(binding = 3) readonly buffer bottom_blob3 { sfp bottom_blob3_data[]; };
layout(binding = 4) readonly buffer bottom_blob4 { sfp bottom_blob4_data[]; };
layout(binding = 5) readonly buffer bottom_blob5 { sfp bottom_blob5_data[]; };
layout(binding = 6) readonly buffer bottom_blob6 { sfp bottom_blob6_data[]; };
layout(binding = 7) readonly buffer bottom_blob7 { sfp bottom_blob7_data[]; };
#if NCNN_int8_storage
layout(binding = 8) writeonly buffer top_blob { uint8_t top_blob_data[]; };
#else
layout(binding = 8) writeonly buffer top_blob { float top_blob_data[]; };
#endif

layout(push_constant) uniform parameter
{
    int w;
    int h;
    int cstep;
    int outw;
    int outh;
    int outcstep;
} p;

void store_value(int gx, int gy, int gz, float v)
{
#if NCNN_int8_storage
    int byte_in_pixel = bgr == 1 ? 2 - gz : gz;
    top_blob_data[(gy * p.outw + gx) * 3 + byte_in_pixel] = uint8_t(uint(clamp(floor(v), 0.0, 255.0)));
#else
    top_blob_data[gz * p.outcstep + gy * p.outw + gx] = v;
#endif
}

void main()
{
    int gx = int(gl_GlobalInvocationID.x);
    int gy = int(gl_GlobalInvocationID.y);
    int gz = int(gl_GlobalInvocationID.z);

    if (gx >= p.outw || gy >= p.outh || gz >= 3)
        return;

    int W = p.w;
    int H = p.h;
    int plane = gz * p.cstep;
    float sum = float(buffer_ld1(bottom_blob0_data, plane + gy * W + gx));
    sum += float(buffer_ld1(bottom_blob1_data, plane + gy * W + (W - 1 - gx)));
    sum += float(buffer_ld1(bottom_blob2_data, plane + (H - 1 - gy) * W + (W - 1 - gx)));
    sum += float(buffer_ld1(bottom_blob3_data, plane + (H - 1 - gy) * W + gx));
    sum += float(buffer_ld1(bottom_blob4_data, plane + gx * H + gy));
    sum += float(buffer_ld1(bottom_blob5_data, plane + gx * H + (H - 1 - gy)));
    sum += float(buffer_ld1(bottom_blob6_data, plane + (W - 1 - gx) * H + (H - 1 - gy)));
    sum += float(buffer_ld1(bottom_blob7_data, plane + (W - 1 - gx) * H + gy));

    // precise: no fused multiply-add, so the rounding is the CPU path's
    precise float v = sum * 0.125 * 255.0 + 0.5;

    store_value(gx, gy, gz, v);
}
