// Temporal TTA merge of a five-channel flow (planes x, y, z, w, mask), in
// place: the displacement fields as in v2_flow_tta_temporal_avg.comp, the mask
// as half the difference with the swapped pair's, which the reversed buffer
// gets negated. 32-bit arithmetic.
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

    int i = gy * p.w + gx;
    int c = p.cstep;

    vec4 f = vec4(buffer_ld1(flow_blob_data, i), buffer_ld1(flow_blob_data, i + c),
                  buffer_ld1(flow_blob_data, i + 2 * c), buffer_ld1(flow_blob_data, i + 3 * c));
    vec4 r = vec4(buffer_ld1(flow_reversed_blob_data, i), buffer_ld1(flow_reversed_blob_data, i + c),
                  buffer_ld1(flow_reversed_blob_data, i + 2 * c), buffer_ld1(flow_reversed_blob_data, i + 3 * c));
    float m = float(buffer_ld1(flow_blob_data, i + 4 * c));
    float m_reversed = float(buffer_ld1(flow_reversed_blob_data, i + 4 * c));

    f = (f + r.zwxy) * 0.5;
    m = (m - m_reversed) * 0.5;

    buffer_st1(flow_blob_data, i, afp(f.x));
    buffer_st1(flow_blob_data, i + c, afp(f.y));
    buffer_st1(flow_blob_data, i + 2 * c, afp(f.z));
    buffer_st1(flow_blob_data, i + 3 * c, afp(f.w));
    buffer_st1(flow_blob_data, i + 4 * c, afp(m));
    buffer_st1(flow_reversed_blob_data, i, afp(f.z));
    buffer_st1(flow_reversed_blob_data, i + c, afp(f.w));
    buffer_st1(flow_reversed_blob_data, i + 2 * c, afp(f.x));
    buffer_st1(flow_reversed_blob_data, i + 3 * c, afp(f.y));
    buffer_st1(flow_reversed_blob_data, i + 4 * c, afp(-m));
}
