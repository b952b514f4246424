// Post-processing: the top-left outw x outh of the padded network output
// (planes R, G, B, 0..1) back to pixel values, which crops the padding.
// With 8-bit storage it writes the frame's interleaved bytes itself (floored
// and clamped); without it, planar floats v * 255 + 0.5 that the host
// truncates, which gives the same bytes.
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

layout(binding = 0) readonly buffer bottom_blob { sfp bottom_blob_data[]; };
#if NCNN_int8_storage
layout(binding = 1) writeonly buffer top_blob { uint8_t top_blob_data[]; };
#else
layout(binding = 1) writeonly buffer top_blob { float top_blob_data[]; };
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

    float value = float(buffer_ld1(bottom_blob_data, gz * p.cstep + gy * p.w + gx));

    // precise: no fused multiply-add, so the rounding is the CPU path's
    precise float v = value * 255.0 + 0.5;

    store_value(gx, gy, gz, v);
}
