// Temporal TTA merge of a four-channel flow (one packed element per pixel), in
// place: the swapped pair holds the two displacement fields the other way
// round, so each is averaged with its crosswise counterpart, without a change
// of sign; the reversed buffer gets the merged fields swapped back.
#version 450

#if NCNN_fp16_storage
#extension GL_EXT_shader_16bit_storage : require
#endif

// the local size is set by the pipeline
layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(binding = 0) buffer flow_blob { sfpvec4 flow_blob_data[]; };
layout(binding = 1) buffer flow_reversed_blob { sfpvec4 flow_reversed_blob_data[]; };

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

    int i = gy * p.w + gx;

    afpvec4 f = buffer_ld4(flow_blob_data, i);
    afpvec4 r = buffer_ld4(flow_reversed_blob_data, i);
    f = (f + r.zwxy) * afp(0.5);

    buffer_st4(flow_blob_data, i, f);
    buffer_st4(flow_reversed_blob_data, i, f.zwxy);
}
