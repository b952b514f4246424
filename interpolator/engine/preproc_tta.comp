// Pre-processing for spatial TTA: as preproc.comp, and the value goes into all
// eight variants of the padded frame, each at its own flipped or transposed
// place (variants 4 to 7 are outh wide and outw high).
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

#if NCNN_int8_storage
layout(binding = 0) readonly buffer bottom_blob { uint8_t bottom_blob_data[]; };
#else
layout(binding = 0) readonly buffer bottom_blob { float bottom_blob_data[]; };
#endif
layout(binding = 1) writeonly buffer top_blob0 { sfp top_blob0_data[]; };
layout(binding = 2) writeonly buffer top_blob1 { sfp top_blob1_data[]; };
layout(binding = 3) writeonly buffer top_blob2 { sfp top_blob2_data[]; };
layout(binding = 4) writeonly buffer top_blob3 { sfp top_blob3_data[]; };
layout(binding = 5) writeonly buffer top_blob4 { sfp top_blob4_data[]; };
layout(binding = 6) writeonly buffer top_blob5 { sfp top_blob5_data[]; };
layout(binding = 7) writeonly buffer top_blob6 { sfp top_blob6_data[]; };
layout(binding = 8) writeonly buffer top_blob7 { sfp top_blob7_data[]; };

layout(push_constant) uniform parameter
{
    int w;
    int h;
    int cstep;
    int outw;
    int outh;
    int outcstep;
} p;

float load_value(int gx, int gy, int gz)
{
#if NCNN_int8_storage
    int byte_in_pixel = bgr == 1 ? 2 - gz : gz;
    return float(uint(bottom_blob_data[(gy * p.w + gx) * 3 + byte_in_pixel]));
#else
    return bottom_blob_data[gz * p.cstep + gy * p.w + gx];
#endif
}

void main()
{
    int gx = int(gl_GlobalInvocationID.x);
    int gy = int(gl_GlobalInvocationID.y);
    int gz = int(gl_GlobalInvocationID.z);

    if (gx >= p.outw || gy >= p.outh || gz >= 3)
        return;

    float v = 0.0;
    if (gx < p.w && gy < p.h)
        v = load_value(gx, gy, gz) * (1.0 / 255.0);

    afp av = afp(v);
    int W = p.outw;
    int H = p.outh;
    int plane = gz * p.outcstep;
    buffer_st1(top_blob0_data, plane + gy * W + gx, av);
    buffer_st1(top_blob1_data, plane + gy * W + (W - 1 - gx), av);
    buffer_st1(top_blob2_data, plane + (H - 1 - gy) * W + (W - 1 - gx), av);
    buffer_st1(top_blob3_data, plane + (H - 1 - gy) * W + gx, av);
    buffer_st1(top_blob4_data, plane + gx * H + gy, av);
    buffer_st1(top_blob5_data, plane + gx * H + (H - 1 - gy), av);
    buffer_st1(top_blob6_data, plane + (W - 1 - gx) * H + (H - 1 - gy), av);
    buffer_st1(top_blob7_data, plane + (W - 1 - gx) * H + gy, av);
}
