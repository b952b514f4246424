// Temporal TTA merge of a two-channel flow, in place: the swapped pair's flow
// points the other way, so the merged flow is half the difference; the
// reversed buffer gets it negated.
#version 450

#if NCNN_fp16_storage
#extension GL_EXT_shader_16bit_storage : require
#endif

// the local size is set by the pipeline
layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(binding = 0) buffer flow_blob { sfp flow_blob_data[]; };
layout(binding = 1) buffer flow_reversed_blob { sfp flow_reversed_blob_data[]; };

layout(push_constant) uniform parameter
{
    int w;
    int h;
    int cstep;
} p;

void main()
{
    int gx = int(gl_GlobalInvocationID.x);
    int gy = int(gl_GlobalInvocationID.y);
    int gz = int(gl_GlobalInvocationID.z);

    if (gx >= p.w || gy >= p.h || gz >= 1)
        return;

    int ix = gy * p.w + gx;
    int iy = ix + p.cstep;

    afp x = (buffer_ld1(flow_blob_data, ix) - buffer_ld1(flow_reversed_blob_data, ix)) * afp(0.5);
    afp y = (buffer_ld1(flow_blob_data, iy) - buffer_ld1(flow_reversed_blob_data, iy)) * afp(0.5);

    buffer_st1(flow_blob_data, ix, x);
    buffer_st1(flow_blob_data, iy, y);
    buffer_st1(flow_reversed_blob_data, ix, -x);
    buffer_st1(flow_reversed_blob_data, iy, -y);
}
