// The engine's own compute programs, embedded as GLSL text at build time and
// compiled at run time by ncnn. The texts carry no terminator: always pass
// the _size beside them.
#pragma once

#include <stddef.h>

#define LATTIX_PROGRAM(name)       \
    extern const char name[];      \
    extern const size_t name##_size;

LATTIX_PROGRAM(lattix_preproc_comp_data)
LATTIX_PROGRAM(lattix_preproc_tta_comp_data)
LATTIX_PROGRAM(lattix_postproc_comp_data)
LATTIX_PROGRAM(lattix_postproc_tta_comp_data)
LATTIX_PROGRAM(lattix_flow_tta_avg_comp_data)
LATTIX_PROGRAM(lattix_v2_flow_tta_avg_comp_data)
LATTIX_PROGRAM(lattix_v4_flow_tta_avg_comp_data)
LATTIX_PROGRAM(lattix_flow_tta_temporal_avg_comp_data)
LATTIX_PROGRAM(lattix_v2_flow_tta_temporal_avg_comp_data)
LATTIX_PROGRAM(lattix_v4_flow_tta_temporal_avg_comp_data)
LATTIX_PROGRAM(lattix_out_tta_temporal_avg_comp_data)
LATTIX_PROGRAM(lattix_v4_timestep_comp_data)
LATTIX_PROGRAM(lattix_v4_timestep_tta_comp_data)
LATTIX_PROGRAM(warp_comp_data)
LATTIX_PROGRAM(warp_pack4_comp_data)
LATTIX_PROGRAM(warp_pack8_comp_data)

#undef LATTIX_PROGRAM
