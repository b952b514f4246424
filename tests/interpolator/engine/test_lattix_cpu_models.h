// Models and host references for the CPU engine's tests: small networks of
// every generation (written with known weights by tools/model_writer), a
// plain C++ interpreter of those networks, and a plain C++ interpolation
// written from the engine's algebra (padding, the optional half-resolution
// flow, temporal merges, the eight TTA variants with their flow averaging,
// crop and rounding), against which the engine is compared.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lattix.h"
#include "model_writer.h"

namespace cpu_fixture {

// w x h x c floats, plane after plane, rows packed.
struct Planes
{
    int w = 0;
    int h = 0;
    int c = 0;
    std::vector<float> v;
    float at(int q, int y, int x) const { return v[((size_t)q * h + y) * w + x]; }
    float& at(int q, int y, int x) { return v[((size_t)q * h + y) * w + x]; }
};
Planes zero_planes(int w, int h, int c);

// 8-bit B, G, R pixels, rows packed.
struct Image
{
    int w = 0;
    int h = 0;
    std::vector<unsigned char> pixels;
};
Image random_image(int w, int h, unsigned int seed);

// Kinds of fixture networks.
//  ASYMMETRIC: arbitrary 3x3 kernels; TTA variants see different networks.
//  EQUIVARIANT: flows are derivatives of the frames (they turn like
//    displacements under the flips and transposes), features and outputs
//    are per pixel or isotropic, and images move only by warps: the network
//    commutes with every TTA variant.
//  NO_FLOW: the flow network names its output otherwise (no "flow" or "out0").
//  WRONG_SIZE: the flow network halves the size of its output.
enum FixtureKind
{
    ASYMMETRIC,
    EQUIVARIANT,
    NO_FLOW,
    WRONG_SIZE,
};

// The networks of one model directory of generation 1, 2 or 4.
struct FixtureModel
{
    int generation = 1;
    std::vector<ModelLayer> flownet;
    std::vector<ModelLayer> contextnet; // before generation 4
    std::vector<ModelLayer> fusionnet;  // before generation 4
};
FixtureModel fixture_model(int generation, FixtureKind kind);

// Writes the model's files into a fresh scratch directory; "" on failure.
std::string write_fixture_dir(const FixtureModel& model, const std::string& name);
void remove_fixture_dir(const std::string& dir);

struct EngineFlags
{
    bool spatial_tta = false;
    bool temporal_tta = false;
    bool half_res_flow = false;
    int cpu_threads = 1;
    int size_multiple = 32; // generation 4
};

// A loaded CPU engine for the model, or null after a test failure.
std::unique_ptr<Lattix> make_cpu_engine(const FixtureModel& model, const EngineFlags& flags);

// Runs process into an output of the input's size that sits between guard
// bytes; fails the test when a guard is touched. out keeps the bytes.
int run_process(const Lattix& engine, const Image& in0, const Image& in1, float timestep, Image& out);

// The interpolation the engine must make, in plain C++.
Image host_interpolate(const FixtureModel& model, const EngineFlags& flags, const Image& in0, const Image& in1,
                       float timestep);

// The network itself: evaluates blob `name` given some blobs (inputs, or
// intermediate blobs that replace what the network would compute).
typedef std::map<std::string, Planes> Blobs;
Planes host_run(const std::vector<ModelLayer>& net, Blobs& blobs, const std::string& name);

// Largest byte difference; 256 when the sizes differ.
int max_byte_difference(const Image& a, const Image& b);

} // namespace cpu_fixture
