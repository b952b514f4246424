// Warp, eight channels per element: output(x, y) = the image bilinearly
// sampled at (x + dx, y + dy), the sample clamped to the picture; one pair of
// weights serves all eight lanes. The flow is read value by value.
#version 450

#if NCNN_fp16_storage
#extension GL_EXT_shader_16bit_storage: require
#endif
#if NCNN_fp16_arithmetic
#extension GL_EXT_shader_explicit_arithmetic_types_float16: require
#endif

// ncnn's preamble has no 8-lane types: lanes 0-3 in column 0, 4-7 in column 1
#if NCNN_fp16_storage && NCNN_fp16_arithmetic
#define sfpvec8 f16mat2x4
#define buffer_ld8(buf, i) buf[i]
#define buffer_st8(buf, i, v) { buf[i] = v; }
#elif NCNN_fp16_storage
struct sfpvec8 { f16vec4 abcd; f16vec4 efgh; };
#define buffer_ld8(buf, i) afpvec8(vec4(buf[i].abcd), vec4(buf[i].efgh))
#define buffer_st8(buf, i, v) { buf[i].abcd = f16vec4(v[0]); buf[i].efgh = f16vec4(v[1]); }
#elif NCNN_fp16_packed
// eight halves in pairs
#define sfpvec8 uvec4
#define buffer_ld8(buf, i) afpvec8(vec4(unpackHalf2x16(buf[i].x), unpackHalf2x16(buf[i].y)), vec4(unpackHalf2x16(buf[i].z), unpackHalf2x16(buf[i].w)))
#define buffer_st8(buf, i, v) { buf[i] = uvec4(packHalf2x16(vec2(v[0].rg)), packHalf2x16(vec2(v[0].ba)), packHalf2x16(vec2(v[1].rg)), packHalf2x16(vec2(v[1].ba))); }
#else
#define sfpvec8 mat2x4
#define buffer_ld8(buf, i) afpvec8(buf[i])
#define buffer_st8(buf, i, v) { buf[i] = mat2x4(v); }
#endif

#if NCNN_fp16_arithmetic
#define afpvec8 f16mat2x4
#else
#define afpvec8 mat2x4
#endif

layout (local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout (binding = 0) readonly buffer image_blob { sfpvec8 image_blob_data[]; };
layout (binding = 1) readonly buffer flow_blob { sfp flow_blob_data[]; };
layout (binding = 2) writeonly buffer top_blob { sfpvec8 top_blob_data[]; };

layout (push_constant) uniform parameter
{
    int w;
    int h;
    int c;
    int cstep;
    int image_cstep;
    int flow_pack; // values per flow pixel
    int flow_dy;   // from a pixel's dx to its dy, in values
} p;

void main()
{
    int gx = int(gl_GlobalInvocationID.x);
    int gy = int(gl_GlobalInvocationID.y);
    int gz = int(gl_GlobalInvocationID.z);

    if (gx >= p.w || gy >= p.h || gz >= p.c)
        return;

    // positions in 32-bit floats: halves cannot hold a column past 2048
    int fi = (gy * p.w + gx) * p.flow_pack;
    float sx = clamp(float(gx) + float(buffer_ld1(flow_blob_data, fi)), 0.0, float(p.w - 1));
    float sy = clamp(float(gy) + float(buffer_ld1(flow_blob_data, fi + p.flow_dy)), 0.0, float(p.h - 1));

    // clamped again as integers so that no flow value can index outside
    int x0 = clamp(int(sx), 0, p.w - 1);
    int y0 = clamp(int(sy), 0, p.h - 1);
    int x1 = min(x0 + 1, p.w - 1);
    int y1 = min(y0 + 1, p.h - 1);
    afp alpha = afp(sx - float(x0));
    afp beta = afp(sy - float(y0));

    int plane = gz * p.image_cstep;
    afpvec8 top_left = buffer_ld8(image_blob_data, plane + y0 * p.w + x0);
    afpvec8 top_right = buffer_ld8(image_blob_data, plane + y0 * p.w + x1);
    afpvec8 bottom_left = buffer_ld8(image_blob_data, plane + y1 * p.w + x0);
    afpvec8 bottom_right = buffer_ld8(image_blob_data, plane + y1 * p.w + x1);

    afpvec8 top = top_left * (afp(1) - alpha) + top_right * alpha;
    afpvec8 bottom = bottom_left * (afp(1) - alpha) + bottom_right * alpha;
    afpvec8 v = bottom * beta + top * (afp(1) - beta);

    buffer_st8(top_blob_data, gz * p.cstep + gy * p.w + gx, v);
}
