// Time-step maps for spatial TTA: the w x h map of variants 0 to 3 and its
// transposed twin, h wide and w high, of variants 4 to 7.
#version 450

#if NCNN_fp16_storage
#extension GL_EXT_shader_16bit_storage : require
#endif

// the local size is set by the pipeline
layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(binding = 0) writeonly buffer top_blob0 { sfp top_blob0_data[]; };
layout(binding = 1) writeonly buffer top_blob1 { sfp top_blob1_data[]; };

layout(push_constant) uniform parameter
{
    int w;
    int h;
    int cstep;
    float timestamp;
} p;

void main()
{
    int gx = int(gl_GlobalInvocationID.x);
    int gy = int(gl_GlobalInvocationID.y);
    int gz = int(gl_GlobalInvocationID.z);

    if (gx >= p.w || gy >= p.h || gz >= 1)
        return;

    afp t = afp(p.timestamp);
    buffer_st1(top_blob0_data, gy * p.w + gx, t);
    buffer_st1(top_blob1_data, gx * p.h + gy, t);
}
