// Time-step map of generation-4 models: one plane holding the time step
// everywhere.
#version 450

#if NCNN_fp16_storage
#extension GL_EXT_shader_16bit_storage : require
#endif

// the local size is set by the pipeline
layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(binding = 0) writeonly buffer top_blob { sfp top_blob_data[]; };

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

    buffer_st1(top_blob_data, gz * p.cstep + gy * p.w + gx, afp(p.timestamp));
}
