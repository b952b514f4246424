// Spatial TTA on the CPU engine.
#include <gtest/gtest.h>

#include "test_lattix_cpu_models.h"

using namespace cpu_fixture;
