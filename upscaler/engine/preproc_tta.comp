// TTA pre-processing: as preproc.comp, but the normalised tile goes out in
// eight flipped and transposed variants (4 to 7 transposed); alpha once.
// Storage variant by define: none (planar floats), FP16S (16-bit network side),
// INT8S (interleaved bytes in, 16-bit network side).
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

layout(binding = 0) readonly buffer bottom_blob { pixel_t bottom_blob_data[]; };
layout(binding = 1) writeonly buffer top_blob0 { net_t top_blob0_data[]; };
layout(binding = 2) writeonly buffer top_blob1 { net_t top_blob1_data[]; };
layout(binding = 3) writeonly buffer top_blob2 { net_t top_blob2_data[]; };
layout(binding = 4) writeonly buffer top_blob3 { net_t top_blob3_data[]; };
layout(binding = 5) writeonly buffer top_blob4 { net_t top_blob4_data[]; };
layout(binding = 6) writeonly buffer top_blob5 { net_t top_blob5_data[]; };
layout(binding = 7) writeonly buffer top_blob6 { net_t top_blob6_data[]; };
layout(binding = 8) writeonly buffer top_blob7 { net_t top_blob7_data[]; };
layout(binding = 9) writeonly buffer alpha_blob { net_t alpha_blob_data[]; };

layout(push_constant) uniform parameter
{
    int w;
    int h;
    int cstep;
    int outw;
    int outh;
    int outcstep;
    int pad_top;
    int pad_left;
    int crop_x;
    int crop_y;
    int channels;
    int alphaw;
    int alphah;
} p;

// Mirror without repeating the edge pixel, as often as needed: a strip
// narrower than the margin would otherwise be read outside its bounds.
int reflect_index(int x, int n)
{
    if (n == 1)
        return 0;

    x = abs(x) % (2 * (n - 1));
    return (n - 1) - abs(x - (n - 1));
}

float load_pixel(int x, int y, int gz)
{
#if defined(INT8S)
    int v_offset = y * p.w + x;
    int i = (bgr == 1 && gz != 3) ? v_offset * p.channels + 2 - gz : v_offset * p.channels + gz;
    return float(uint(bottom_blob_data[i]));
#else
    return float(bottom_blob_data[gz * p.cstep + y * p.w + x]);
#endif
}

void main()
{
    int gx = int(gl_GlobalInvocationID.x);
    int gy = int(gl_GlobalInvocationID.y);
    int gz = int(gl_GlobalInvocationID.z);

    if (gx >= p.outw || gy >= p.outh || gz >= p.channels)
        return;

    int x = reflect_index(gx + p.crop_x - p.pad_left, p.w);
    int y = reflect_index(gy + p.crop_y - p.pad_top, p.h);

    float v = load_pixel(x, y, gz);

    if (gz == 3)
    {
        int ax = gx - p.pad_left;
        int ay = gy - p.pad_top;
        if (ax >= 0 && ax < p.alphaw && ay >= 0 && ay < p.alphah)
            alpha_blob_data[ay * p.alphaw + ax] = net_t(v);
        return;
    }

    float nv = v * 0.003921568859368563;

    int gzi = gz * p.outcstep;
    int W = p.outw;
    int H = p.outh;
    top_blob0_data[gzi + gy * W + gx] = net_t(nv);
    top_blob1_data[gzi + gy * W + (W - 1 - gx)] = net_t(nv);
    top_blob2_data[gzi + (H - 1 - gy) * W + (W - 1 - gx)] = net_t(nv);
    top_blob3_data[gzi + (H - 1 - gy) * W + gx] = net_t(nv);
    top_blob4_data[gzi + gx * H + gy] = net_t(nv);
    top_blob5_data[gzi + gx * H + (H - 1 - gy)] = net_t(nv);
    top_blob6_data[gzi + (W - 1 - gx) * H + (H - 1 - gy)] = net_t(nv);
    top_blob7_data[gzi + (W - 1 - gx) * H + gy] = net_t(nv);
}
