// Warp, one channel per element: output(x, y) = the image bilinearly sampled
// at (x + dx, y + dy), the sample clamped to the picture.
#version 450

#if NCNN_fp16_storage
#extension GL_EXT_shader_16bit_storage: require
#endif
#if NCNN_fp16_arithmetic
#extension GL_EXT_shader_explicit_arithmetic_types_float16: require
#endif

layout (local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout (binding = 0) readonly buffer image_blob { sfp image_blob_data[]; };
layout (binding = 1) readonly buffer flow_blob { sfp flow_blob_data[]; };
// not writeonly: with packed halves a store is a read-modify-write
layout (binding = 2) buffer top_blob { sfp top_blob_data[]; };

layout (push_constant) uniform parameter
{
    int w;
    int h;
    int c;
    int cstep;
    int image_cstep;
    int flow_pack; // values per flow pixel
    int flow_dy;   // from a pixel's dx to its dy, in values
} p;

void main()
{
    int gx = int(gl_GlobalInvocationID.x);
    int gy = int(gl_GlobalInvocationID.y);
    int gz = int(gl_GlobalInvocationID.z);

    if (gx >= p.w || gy >= p.h || gz >= p.c)
        return;

    // positions in 32-bit floats: halves cannot hold a column past 2048
    int fi = (gy * p.w + gx) * p.flow_pack;
    float sx = clamp(float(gx) + float(buffer_ld1(flow_blob_data, fi)), 0.0, float(p.w - 1));
    float sy = clamp(float(gy) + float(buffer_ld1(flow_blob_data, fi + p.flow_dy)), 0.0, float(p.h - 1));

    // clamped again as integers so that no flow value can index outside
    int x0 = clamp(int(sx), 0, p.w - 1);
    int y0 = clamp(int(sy), 0, p.h - 1);
    int x1 = min(x0 + 1, p.w - 1);
    int y1 = min(y0 + 1, p.h - 1);
    afp alpha = afp(sx - float(x0));
    afp beta = afp(sy - float(y0));

    int plane = gz * p.image_cstep;
    afp top_left = buffer_ld1(image_blob_data, plane + y0 * p.w + x0);
    afp top_right = buffer_ld1(image_blob_data, plane + y0 * p.w + x1);
    afp bottom_left = buffer_ld1(image_blob_data, plane + y1 * p.w + x0);
    afp bottom_right = buffer_ld1(image_blob_data, plane + y1 * p.w + x1);

    afp top = top_left * (afp(1) - alpha) + top_right * alpha;
    afp bottom = bottom_left * (afp(1) - alpha) + bottom_right * alpha;
    afp v = bottom * beta + top * (afp(1) - beta);

    buffer_st1(top_blob_data, gz * p.cstep + gy * p.w + gx, v);
}
