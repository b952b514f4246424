// Four-channel flow averaging over the eight spatial TTA variants, in place:
// as flow_tta_avg.comp for two displacement fields at once, (x, y) and (z, w)
// of one packed element per pixel. w x h is variant 0's size.
#version 450

#if NCNN_fp16_storage
#extension GL_EXT_shader_16bit_storage : require
#endif

// the local size is set by the pipeline
layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(binding = 0) buffer flow_blob0 { sfpvec4 flow_blob0_data[]; };
layout(binding = 1) buffer flow_blob1 { sfpvec4 flow_blob1_data[]; };
layout(binding = 2) buffer flow_blob2 { sfpvec4 flow_blob2_data[]; };
layout(binding = 3) buffer flow_blob3 { sfpvec4 flow_blob3_data[]; };
layout(binding = 4) buffer flow_blob4 { sfpvec4 flow_blob4_data[]; };
layout(binding = 5) buffer flow_blob5 { sfpvec4 flow_blob5_data[]; };
layout(binding = 6) buffer flow_blob6 { sfpvec4 flow_blob6_data[]; };
layout(binding = 7) buffer flow_blob7 { sfpvec4 flow_blob7_data[]; };

layout(push_constant) uniform parameter
{
    int w;
    int h;
    int cstep;
} p;

// signs of variants k and k + 4 (after the swap), for both displacements
const afpvec4 variant_signs[4] = afpvec4[4](afpvec4(1, 1, 1, 1), afpvec4(-1, 1, -1, 1), afpvec4(-1, -1, -1, -1), afpvec4(1, -1, 1, -1));

// variant k's two pairs as the frame's (fx, fy, fz, fw)
afpvec4 to_frame(afpvec4 v, int k)
{
    v *= variant_signs[k % 4];
    return k < 4 ? v : v.yxwz;
}

// the frame's two pairs as variant k holds them
afpvec4 to_variant(afpvec4 f, int k)
{
    return (k < 4 ? f : f.yxwz) * variant_signs[k % 4];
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

    afpvec4 sum = to_frame(buffer_ld4(flow_blob0_data, i0), 0);
    sum += to_frame(buffer_ld4(flow_blob1_data, i1), 1);
    sum += to_frame(buffer_ld4(flow_blob2_data, i2), 2);
    sum += to_frame(buffer_ld4(flow_blob3_data, i3), 3);
    sum += to_frame(buffer_ld4(flow_blob4_data, i4), 4);
    sum += to_frame(buffer_ld4(flow_blob5_data, i5), 5);
    sum += to_frame(buffer_ld4(flow_blob6_data, i6), 6);
    sum += to_frame(buffer_ld4(flow_blob7_data, i7), 7);
    afpvec4 f = sum * afp(0.125);

    buffer_st4(flow_blob0_data, i0, to_variant(f, 0));
    buffer_st4(flow_blob1_data, i1, to_variant(f, 1));
    buffer_st4(flow_blob2_data, i2, to_variant(f, 2));
    buffer_st4(flow_blob3_data, i3, to_variant(f, 3));
    buffer_st4(flow_blob4_data, i4, to_variant(f, 4));
    buffer_st4(flow_blob5_data, i5, to_variant(f, 5));
    buffer_st4(flow_blob6_data, i6, to_variant(f, 6));
    buffer_st4(flow_blob7_data, i7, to_variant(f, 7));
}
