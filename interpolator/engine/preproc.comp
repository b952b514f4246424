// Pre-processing: one frame to three normalised planes R, G, B (0..1), with
// zeros in the padding to the right and at the bottom.
// With 8-bit storage the frame arrives as its own interleaved pixel bytes;
// without it the host has already made planar floats of 0..255 in R, G, B order.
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
layout(binding = 1) writeonly buffer top_blob { sfp top_blob_data[]; };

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

    buffer_st1(top_blob_data, gz * p.outcstep + gy * p.outw + gx, afp(v));
}
