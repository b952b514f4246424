// Placeholder until the engine lands: every call fails.
#include "lattix.h"

#include <stdio.h>

Lattix::Lattix(int, bool, bool, bool, int, bool, bool, int) {}
Lattix::~Lattix() {}

int Lattix::load(const std::wstring&)
{
    fprintf(stderr, "lattix engine not built yet\n");
    return -1;
}

int Lattix::process(const ncnn::Mat&, const ncnn::Mat&, float, ncnn::Mat&) const
{
    return -1;
}
