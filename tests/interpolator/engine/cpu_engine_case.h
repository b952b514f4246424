// One case of the CPU engine's parameterised tests: generation, -z, -u,
// generation 4's size multiple and time step, frame size.
#pragma once

#include <ostream>

struct CpuEngineCase
{
    int generation;
    bool temporal_tta;
    bool half_res_flow;
    int size_multiple;
    float timestep;
    int w;
    int h;
};

inline void PrintTo(const CpuEngineCase& c, std::ostream* os)
{
    *os << "generation " << c.generation << (c.temporal_tta ? " -z" : "") << (c.half_res_flow ? " -u" : "")
        << " multiple " << c.size_multiple << " t " << c.timestep << " " << c.w << "x" << c.h;
}
