// Fixture model directories for the interpolation engine and the host
// reference of what the engine must make from them.
//
// Use:
//   write_lattix_fixture(dir, 1 | 2 | 4) writes flownet.param/.bin and, for
//   generations 1 and 2, contextnet and fusionnet into dir (created when
//   missing). Construct Lattix with the generation's flags (generation2 for
//   2, generation4 for 4) and load(dir).
//   lattix_reference({generation, temporal_tta, half_res_flow, size_multiple},
//   in0, in1, timestep) gives the BGR bytes the engine must produce; the GPU
//   stores tensors in half precision, so compare with max_byte_difference
//   within a few steps there.
//
// The networks are small: 1x1 convolutions, per-channel means over the whole
// padded plane (so a padding mistake shows in every pixel), average pooling,
// splits, slices and the Warp layer, with flows of a few pixels, fractional
// and of both signs. The reference computes them in plain C++ from the same
// weights. Generation 4's flow network has four stages whose flows
// "flow0".."flow3" can be extracted and fed back in, as temporal TTA does.
#pragma once

#include <string>
#include <vector>

#include "mat.h"

class Lattix;
struct ModelLayer; // model_writer.h

enum FixtureDefect
{
    FIXTURE_SOUND,
    FIXTURE_HALF_SIZE_OUTPUT, // the final blob ("output" or "out0") at half the padded size
};

// Returns false when a file cannot be written.
bool write_lattix_fixture(const std::string& dir, int generation, FixtureDefect defect = FIXTURE_SOUND);

// The same networks with a branch of 3x3 convolutions of `channels`
// channels in each, whose contribution is zero: the same frames as the
// sound fixture for the reference, but network work heavier than the
// engine's own programs, for benches.
bool write_lattix_heavy_fixture(const std::string& dir, int generation, int channels);

// This process's scratch directory under $TMPDIR (or /tmp), removed with
// everything in it at exit; not created here.
std::string lattix_scratch_directory();

// A fixture directory in the scratch directory, written on first use;
// empty when it cannot be written.
std::string lattix_fixture_directory(int generation, FixtureDefect defect = FIXTURE_SOUND);

// 8-bit B, G, R pixels, rows packed.
struct Frame
{
    int w;
    int h;
    std::vector<unsigned char> pixels;
};

Frame random_frame(int w, int h, unsigned int seed);

struct ReferenceSettings
{
    int generation; // 1, 2 or 4
    bool temporal_tta;
    bool half_res_flow; // generations 1 and 2
    int size_multiple;  // generation 4; the older ones pad to 32
};

// The frame the engine makes; time steps 0 and 1 give the inputs.
Frame lattix_reference(const ReferenceSettings& settings, const Frame& in0, const Frame& in1, float timestep);

// Largest per-byte difference; -1 when the shapes differ.
int max_byte_difference(const Frame& a, const Frame& b);

// Storage forms to load an engine in: as the device offers (on lavapipe
// fp16 and 8-bit storage, the byte path), or as on a device lacking 8-bit
// storage (fp16 tensors, float path) or 16-bit storage (fp32 tensors, float
// path).
enum StorageForm
{
    STORAGE_DEVICE,
    STORAGE_NO_INT8,
    STORAGE_NO_FP16,
};
const char* storage_form_name(StorageForm form);

// One engine configuration of the GPU tests' case tables.
struct EngineCase
{
    int generation;
    StorageForm storage;
    bool half_res_flow;
    bool temporal_tta;
    int size_multiple;
    int w;
    int h;
    float timestep;
};

// A test name: generation, storage form, _u, _z, generation 4's size
// multiple and time step in hundredths, frame size.
std::string engine_case_name(const EngineCase& c);

// The name generator of a parameterised suite over EngineCase.
struct EngineCaseName
{
    template <class ParamInfo>
    std::string operator()(const ParamInfo& info) const
    {
        return engine_case_name(info.param);
    }
};

// Lattix::load in the given storage form.
int load_lattix(Lattix& engine, const std::wstring& modeldir, StorageForm form);

// The CPU engine's memory check, for its tests. process_cpu_with_budget is
// process on an engine without GPU with a memory budget of the test's own
// (available bytes) in place of what the process has; it skips process'
// input checks and the time steps 0 and 1. cpu_frame_need is the bytes the
// engine expects a call on a w x h frame to hold; measure_cpu_call the most
// bytes one such call holds at once, counted (0 when the call fails).
int process_cpu_with_budget(const Lattix& engine, const ncnn::Mat& in0image, const ncnn::Mat& in1image,
                            float timestep, ncnn::Mat& outimage, double available);
double cpu_frame_need(const Lattix& engine, int w, int h);
size_t measure_cpu_call(const Lattix& engine, const Frame& in0, const Frame& in1, float timestep);

// Runs engine.process on exact-size copies of the inputs and an output
// buffer followed by a guard zone, so that a sanitizer sees any access past
// them; a write into the guard is reported on standard error and makes the
// result -2. out gets the output (the input's bytes when process made the
// output share an input). Returns process's result otherwise.
int run_lattix(const Lattix& engine, const Frame& in0, const Frame& in1, float timestep, Frame& out);

// ---- building blocks of generation 4's flow network, for models of the
// same blobs ("in0".."in2" split into "a0".."a4", "b0".."b4", "t0".."t4") ----

// Refinement stage k (1 to 3): "flow{k-1}" split into both frames'
// displacements and a mask, "a{k}" and "b{k}" warped by them and
// concatenated with "t{k}", and a kernel x kernel convolution of those 7
// channels (padded to keep the size) into 5 added to "flow{k-1}", giving
// "flow{k}".
void add_v4_stage(std::vector<ModelLayer>& layers, int k, int kernel, const std::vector<float>& weights,
                  const std::vector<float>& bias);

// The output's inputs: "a4" and "b4" warped by the displacements of
// "flow3", concatenated with "flow3" and "t4" into "xf" (12 channels).
void add_v4_output_inputs(std::vector<ModelLayer>& layers);

// ---- building blocks of the reference, for paths that rearrange runs ----

// Planar float tensor, planes of w x h.
struct Planes
{
    int w;
    int h;
    int c;
    std::vector<float> data;

    Planes() : w(0), h(0), c(0) {}
    Planes(int _w, int _h, int _c) : w(_w), h(_h), c(_c), data((size_t)_w * _h * _c, 0.f) {}
    float& at(int q, int y, int x) { return data[((size_t)q * h + y) * w + x]; }
    float at(int q, int y, int x) const { return data[((size_t)q * h + y) * w + x]; }
};

// The engine's pre-processing: planes R, G, B times 1/255, zero padding.
Planes reference_padded_frame(const Frame& frame, int W, int H);

// Older generations: the flow network (2 channels, 4 for generation 2) with
// the half-resolution resizing when asked; the context network fed on
// "flow.0" (flow1_blob false) or "flow.1"; the fusion network.
Planes reference_flownet(int generation, const Planes& padded0, const Planes& padded1, bool half_res_flow);
void reference_contextnet(const Planes& padded, const Planes& flow, bool flow1_blob, Planes features[4]);
Planes reference_fusionnet(int generation, const Planes& img0, const Planes& img1, const Planes& flow,
                           const Planes features0[4], const Planes features1[4]);

// Generation 4's flow network. given[0..given_count-1] replace stages 0 ..;
// with stop_stage 0..3 it returns that stage's flow, with 4 the output.
Planes reference_v4_flownet(const Planes& in0, const Planes& in1, const Planes& map,
                            const Planes* given, int given_count, int stop_stage);

// Crops the top-left w x h of a padded output into BGR bytes (x 255 + 0.5,
// truncated and clamped).
Frame reference_output_bytes(const Planes& output, int w, int h);
