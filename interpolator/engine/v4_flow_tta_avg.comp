// Five-channel flow averaging over the eight spatial TTA variants, in place:
// planes x, y, z, w, mask, cstep apart. The displacement pairs (x, y) and
// (z, w) are averaged as in flow_tta_avg.comp; the mask has no orientation and
// is a plain mean. w x h is variant 0's size.
#version 450

#if NCNN_fp16_storage
#extension GL_EXT_shader_16bit_storage : require
#endif

// the local size is set by the pipeline
layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(binding = 0) buffer flow_blob0 { sfp flow_blob0_data[]; };
layout(binding = 1) buffer flow_blob1 { sfp flow_blob1_data[]; };
layout(binding = 2) buffer flow_blob2 { sfp flow_blob2_data[]; };
layout(binding = 3) buffer flow_blob3 { sfp flow_blob3_data[]; };
layout(binding = 4) buffer flow_blob4 { sfp flow_blob4_data[]; };
layout(binding = 5) buffer flow_blob5 { sfp flow_blob5_data[]; };
layout(binding = 6) buffer flow_blob6 { sfp flow_blob6_data[]; };
layout(binding = 7) buffer flow_blob7 { sfp flow_blob7_data[]; };

layout(push_constant) uniform parameter
{
    int w;
    int h;
    int cstep;
} p;

// signs of variants k and k + 4 (after the swap)
const afpvec2 variant_signs[4] = afpvec2[4](afpvec2(1, 1), afpvec2(-1, 1), afpvec2(-1, -1), afpvec2(1, -1));

// variant k's pair as the frame's (fx, fy)
afpvec2 to_frame(afpvec2 v, int k)
{
    v *= variant_signs[k % 4];
    return k < 4 ? v : v.yx;
}

// the frame's (fx, fy) as variant k holds it
afpvec2 to_variant(afpvec2 f, int k)
{
    return (k < 4 ? f : f.yx) * variant_signs[k % 4];
}

// one variant's five planes at index i, as the frame's values
#define accumulate(buf, i, k)                                                                   \
    {                                                                                           \
        xy += to_frame(afpvec2(buffer_ld1(buf, i), buffer_ld1(buf, (i) + p.cstep)), k);         \
        zw += to_frame(afpvec2(buffer_ld1(buf, (i) + 2 * p.cstep), buffer_ld1(buf, (i) + 3 * p.cstep)), k); \
        m += buffer_ld1(buf, (i) + 4 * p.cstep);                                                \
    }

#define store_variant(buf, i, k)                                \
    {                                                           \
        afpvec2 _xy = to_variant(xy, k);                        \
        afpvec2 _zw = to_variant(zw, k);                        \
        buffer_st1(buf, i, _xy.x);                              \
        buffer_st1(buf, (i) + p.cstep, _xy.y);                  \
        buffer_st1(buf, (i) + 2 * p.cstep, _zw.x);              \
        buffer_st1(buf, (i) + 3 * p.cstep, _zw.y);              \
        buffer_st1(buf, (i) + 4 * p.cstep, m);                  \
    }

void main()
{
    int gx = int(gl_GlobalInvocationID.x);
    int gy = int(gl_GlobalInvocationID.y);
    int gz = int(gl_GlobalInvocationID.z);

    if (gx >= p.w || gy >= p.h || gz >= 1)
        return;

    int W = p.w;
    int H = p.h;
    int i0 = gy * W + gx;
    int i1 = gy * W + (W - 1 - gx);
    int i2 = (H - 1 - gy) * W + (W - 1 - gx);
    int i3 = (H - 1 - gy) * W + gx;
    int i4 = gx * H + gy;
    int i5 = gx * H + (H - 1 - gy);
    int i6 = (W - 1 - gx) * H + (H - 1 - gy);
    int i7 = (W - 1 - gx) * H + gy;

    afpvec2 xy = afpvec2(0);
    afpvec2 zw = afpvec2(0);
    afp m = afp(0);
    accumulate(flow_blob0_data, i0, 0)
    accumulate(flow_blob1_data, i1, 1)
    accumulate(flow_blob2_data, i2, 2)
    accumulate(flow_blob3_data, i3, 3)
    accumulate(flow_blob4_data, i4, 4)
    accumulate(flow_blob5_data, i5, 5)
    accumulate(flow_blob6_data, i6, 6)
    accumulate(flow_blob7_data, i7, 7)
    xy *= afp(0.125);
    zw *= afp(0.125);
    m *= afp(0.125);

    store_variant(flow_blob0_data, i0, 0)
    store_variant(flow_blob1_data, i1, 1)
    store_variant(flow_blob2_data, i2, 2)
    store_variant(flow_blob3_data, i3, 3)
    store_variant(flow_blob4_data, i4, 4)
    store_variant(flow_blob5_data, i5, 5)
    store_variant(flow_blob6_data, i6, 6)
    store_variant(flow_blob7_data, i7, 7)
}
