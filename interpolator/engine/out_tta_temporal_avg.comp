// Temporal TTA: the padded output becomes the mean of itself and the swapped
// pair's output, plane by plane; the swapped pair's output is only read.
#version 450

#if NCNN_fp16_storage
#extension GL_EXT_shader_16bit_storage : require
#endif

// the local size is set by the pipeline
layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(binding = 0) buffer out_blob { sfp out_blob_data[]; };
layout(binding = 1) readonly buffer out_reversed_blob { sfp out_reversed_blob_data[]; };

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

    if (gx >= p.w || gy >= p.h || gz >= 3)
        return;

    int i = gz * p.cstep + gy * p.w + gx;

    afp v = (buffer_ld1(out_blob_data, i) + buffer_ld1(out_reversed_blob_data, i)) * afp(0.5);

    buffer_st1(out_blob_data, i, v);
}
