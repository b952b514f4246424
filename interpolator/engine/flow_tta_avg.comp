// Flow averaging over the eight spatial TTA variants, in place. Each variant
// holds the frame's flow (fx, fy) at its own flipped or transposed place and
// in its own orientation (signs flipped, x and y swapped when transposed):
// undo that, average, and write the mean back into every variant the same way.
// Two planes: x displacement, then y at cstep. w x h is variant 0's size.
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

#define load_pair(buf, i) afpvec2(buffer_ld1(buf, i), buffer_ld1(buf, (i) + p.cstep))
#define store_pair(buf, i, v) { afpvec2 _pair = (v); buffer_st1(buf, i, _pair.x); buffer_st1(buf, (i) + p.cstep, _pair.y); }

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

    afpvec2 sum = to_frame(load_pair(flow_blob0_data, i0), 0);
    sum += to_frame(load_pair(flow_blob1_data, i1), 1);
    sum += to_frame(load_pair(flow_blob2_data, i2), 2);
    sum += to_frame(load_pair(flow_blob3_data, i3), 3);
    sum += to_frame(load_pair(flow_blob4_data, i4), 4);
    sum += to_frame(load_pair(flow_blob5_data, i5), 5);
    sum += to_frame(load_pair(flow_blob6_data, i6), 6);
    sum += to_frame(load_pair(flow_blob7_data, i7), 7);
    afpvec2 f = sum * afp(0.125);

    store_pair(flow_blob0_data, i0, to_variant(f, 0));
    store_pair(flow_blob1_data, i1, to_variant(f, 1));
    store_pair(flow_blob2_data, i2, to_variant(f, 2));
    store_pair(flow_blob3_data, i3, to_variant(f, 3));
    store_pair(flow_blob4_data, i4, to_variant(f, 4));
    store_pair(flow_blob5_data, i5, to_variant(f, 5));
    store_pair(flow_blob6_data, i6, to_variant(f, 6));
    store_pair(flow_blob7_data, i7, to_variant(f, 7));
}
