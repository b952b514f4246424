/*
 * Builds small ncnn networks with made-up weights, runs a CPU Lattix on them, and computes the
 * same interpolation a second time in plain loops, so that a test can compare the two pictures.
 * fixture_model lists the layers, make_cpu_engine writes them to a scratch directory and loads an
 * engine from it, and run_process calls that engine. host_interpolate takes the same layer lists
 * and evaluates them through host_run, with padding, test-time variants, flow merging and the
 * final bytes written out by hand. Both sides share the FixtureModel and nothing else, so a change
 * to a network reaches both, while a new layer type or parameter also needs a branch in
 * host_layer.
 */
#include "test_lattix_cpu_models.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "interp_reference.h"
#include "tta_variants.h"
#include "unicode.h"
#include "warp_reference.h"

namespace cpu_fixture {

// Planes lie one after the other without padding between them: channel c starts at c * w * h,
// which other functions here rely on when they index v directly. A count of 0 is valid and gives
// an empty v with the size set, the start value of Concat.
Planes zero_planes(int w, int h, int c)
{
    Planes p;
    p.w = w;
    p.h = h;
    p.c = c;
    p.v.assign((size_t)w * h * c, 0.f);
    return p;
}

// The same seed gives the same bytes on each run, as the generator is plain unsigned arithmetic
// that wraps at 32 bits.
Image random_image(int w, int h, unsigned int seed)
{
    Image im;
    im.w = w;
    im.h = h;
    im.pixels.resize((size_t)w * h * 3);
    // The multiplication spreads neighbouring seeds, so that frames made from seeds 1 and 2 do not
    // start from nearly the same state.
    unsigned int s = seed * 2654435761u + 12345u;
    for (unsigned char& b : im.pixels)
    {
        s = s * 1103515245u + 12345u;
        // Bits 23 to 30 are kept, since the low bits of a generator with a power-of-two modulus
        // repeat after a short period.
        b = (unsigned char)(s >> 23);
    }
    return im;
}

int max_byte_difference(const Image& a, const Image& b)
{
    // 256 is one more than two bytes can differ by, so a mismatch of shape fails a comparison
    // against whatever tolerance a byte allows.
    if (a.w != b.w || a.h != b.h || a.pixels.size() != b.pixels.size())
        return 256;
    int d = 0;
    for (size_t i = 0; i < a.pixels.size(); i++)
        d = std::max(d, abs((int)a.pixels[i] - (int)b.pixels[i]));
    return d;
}

// ---------------------------------------------------------------------------
// the networks

// Deterministic weights in [-1, 1).
class WeightSource
{
public:
    // The state runs on through successive draws, so a weight depends on how many were drawn
    // before it: one more draw in a network changes the weights that come after it.
    explicit WeightSource(unsigned int seed) : state(seed * 747796405u + 2891336453u) {}
    float next()
    {
        state = state * 1664525u + 1013904223u;
        // Sixteen bits of the state are scaled: 0 gives -1, 32768 gives 0 and 65535 gives just
        // under 1. Each of these values is exact in a float.
        return (float)((state >> 8) & 0xffff) / 32768.f - 1.f;
    }
    std::vector<float> take(size_t n, float scale)
    {
        std::vector<float> v(n);
        for (float& x : v)
            x = next() * scale;
        return v;
    }

private:
    unsigned int state;
};

// For layers without weights: the last member of the ModelLayer, its list of weights, stays empty.
static ModelLayer layer(const std::string& type, const std::string& name, const std::vector<std::string>& bottoms,
                        const std::vector<std::string>& tops, const std::string& params = "")
{
    return ModelLayer{type, name, bottoms, tops, params, {}};
}

// 3x3 kernels of out_c x in_c. Equivariant kernels: output pair p holds the
// horizontal and vertical derivative of a mix of the inputs (both planes the
// same mix), other outputs an isotropic blur; asymmetric ones are arbitrary.
struct KernelPlan
{
    int pairs;     // outputs 0 .. 2*pairs-1 are displacement pairs
    float scale;   // of the derivatives (pixels per unit of difference)
};

// The result is laid out by output, input, row and column, the order in which host_convolution
// indexes it. Without equivariance the plan is ignored and the weights are plain draws between
// -0.35 and 0.35.
static std::vector<float> kernels(WeightSource& ws, int out_c, int in_c, bool equivariant, const KernelPlan& plan)
{
    std::vector<float> k((size_t)out_c * in_c * 9, 0.f);
    if (!equivariant)
        return ws.take(k.size(), 0.35f);
    // Declared outside the loop because the odd output of a pair reuses what the even one before
    // it drew.
    std::vector<float> mix;
    for (int o = 0; o < out_c; o++)
    {
        // With two pairs and five outputs, as in generation 4, outputs 0 to 3 are displacements
        // and output 4 is a blur.
        const bool in_pair = o < 2 * plan.pairs;
        // the vertical plane of a pair takes the mix of its horizontal one
        if (!in_pair || o % 2 == 0)
            mix = ws.take(in_c, 1.f);
        for (int i = 0; i < in_c; i++)
        {
            float* kk = &k[((size_t)o * in_c + i) * 9];
            if (in_pair && o % 2 == 0)
            {
                // Right neighbour minus left neighbour: mirroring the frame flips the sign of the
                // result, as it must for a horizontal displacement. The odd output does the same
                // with rows, so transposing the frame exchanges the two planes of a pair.
                kk[3] = -mix[i] * plan.scale; // row 1, column 0
                kk[5] = mix[i] * plan.scale;  // row 1, column 2
            }
            else if (in_pair)
            {
                kk[1] = -mix[i] * plan.scale; // row 0, column 1
                kk[7] = mix[i] * plan.scale;  // row 2, column 1
            }
            else
            {
                // Four corners, four edges and the centre add up to 0.2 + 0.4 + 0.4 = 1 times the
                // mix. The kernel looks the same after a mirroring or a transposition, so the
                // output turns with the frame and keeps its values.
                const float corner = 0.05f * mix[i], edge = 0.1f * mix[i], centre = 0.4f * mix[i];
                kk[0] = kk[2] = kk[6] = kk[8] = corner;
                kk[1] = kk[3] = kk[5] = kk[7] = edge;
                kk[4] = centre;
            }
        }
    }
    return k;
}

static ModelLayer conv3(const std::string& name, const std::string& bottom, const std::string& top, int out_c, int in_c,
                        const std::vector<float>& weights, const std::vector<float>& bias, int stride = 1)
{
    // The padding of 1 keeps the frame's size at stride 1, which the warps and concatenations need
    // of a flow. Stride 2 halves it, which is how the WRONG_SIZE networks get an output of the
    // wrong shape.
    ModelLayer l = convolution_layer(name, bottom, top, out_c, in_c, 3, 1, weights, bias);
    if (stride != 1)
        l.params += " 3=" + std::to_string(stride);
    return l;
}

static ModelLayer conv1(const std::string& name, const std::string& bottom, const std::string& top, int out_c, int in_c,
                        const std::vector<float>& weights, const std::vector<float>& bias)
{
    return convolution_layer(name, bottom, top, out_c, in_c, 1, 0, weights, bias);
}

// out[c] = 0.5 * a[c] + 0.5 * b[c] for the first two groups of three
// channels, plus small terms of every other channel (zero for those listed
// as vector channels when the network must be equivariant).
static std::vector<float> blend_weights(WeightSource& ws, int in_c, int vector_from, int vector_count, bool equivariant)
{
    // One row of in_c weights for each of the three output channels, as a 1x1 convolution reads
    // them.
    std::vector<float> w((size_t)3 * in_c, 0.f);
    for (int o = 0; o < 3; o++)
    {
        for (int i = 0; i < in_c; i++)
        {
            float v = ws.next() * 0.04f;
            if (i == o || i == 3 + o)
                v += 0.5f;
            // A displacement changes its sign when the frame is mirrored, so a linear term in it
            // would make the colours differ between variants. The draw has been made by now, so
            // zeroing a channel does not shift the weights of those after it.
            if (equivariant && i >= vector_from && i < vector_from + vector_count)
                v = 0.f;
            w[(size_t)o * in_c + i] = v;
        }
    }
    return w;
}

// A single convolution over both frames (3 + 3 channels) estimates the flow. Generation 2 gets
// four planes, one displacement pair for each frame, the others two planes. An equivariant network
// has no bias here, because a constant displacement would not turn with the frame.
static std::vector<ModelLayer> older_flownet(int generation, FixtureKind kind, WeightSource& ws)
{
    const int F = generation == 2 ? 4 : 2;
    const bool eq = kind == EQUIVARIANT;
    // With NO_FLOW the result has another name, so the network is complete in itself but holds no
    // blob called "flow".
    const std::string top = kind == NO_FLOW ? "flow_estimate" : "flow";
    return {
        input_layer("input0"),
        input_layer("input1"),
        layer("Concat", "cat", {"input0", "input1"}, {"pair"}, "0=0"),
        conv3("estimate", "pair", top, F, 6, kernels(ws, F, 6, eq, {F / 2, 1.f}),
              eq ? std::vector<float>(F, 0.f) : ws.take(F, 0.5f), kind == WRONG_SIZE ? 2 : 1),
    };
}

// Warps one frame by its flow and derives four features from it, of 2, 1, 1 and 1 channels. f2
// reads the unwarped image, the others the warped one. ncnn hands a blob to a single consumer, so
// what is read more than once goes through a Split first.
static std::vector<ModelLayer> older_contextnet(FixtureKind kind, WeightSource& ws)
{
    const bool eq = kind == EQUIVARIANT;
    return {
        input_layer("input.1"),
        input_layer("flow.0"),
        layer("Split", "split_img", {"input.1"}, {"img_a", "img_b"}),
        // what frame 1's run replaces by feeding "flow.1" itself
        layer("BinaryOp", "half", {"flow.0"}, {"flow.1"}, "0=2 1=1 2=0.5"),
        layer("lattix.Warp", "warp", {"img_a", "flow.1"}, {"warped"}),
        layer("Split", "split_warped", {"warped"}, {"w_a", "w_b", "w_c"}),
        conv1("c1", "w_a", "f1", 2, 3, ws.take(6, 0.8f), ws.take(2, 0.2f)),
        conv1("c2", "img_b", "f2", 1, 3, ws.take(3, 0.8f), ws.take(1, 0.2f)),
        conv3("c3", "w_b", "f3", 1, 3, kernels(ws, 1, 3, eq, {0, 1.f}), ws.take(1, 0.2f)),
        conv1("c4", "w_c", "f4", 1, 3, ws.take(3, 0.8f), ws.take(1, 0.2f)),
    };
}

static std::vector<ModelLayer> older_fusionnet(int generation, FixtureKind kind, WeightSource& ws)
{
    const int F = generation == 2 ? 4 : 2;
    const bool eq = kind == EQUIVARIANT;
    // The channels of "all": 3 of the warped frame, 3 of the other frame, F of the flow and twice
    // the 5 feature channels, so 20 for generation 2 and 18 otherwise. The flow starts at channel
    // 6, which is what blend_weights is told to zero. A change to the feature sizes in
    // older_contextnet has to be carried over here.
    const int in_c = 6 + F + 10;
    return {
        input_layer("img0"),
        input_layer("img1"),
        input_layer("flow"),
        input_layer("3"), input_layer("4"), input_layer("5"), input_layer("6"),
        input_layer("7"), input_layer("8"), input_layer("9"), input_layer("10"),
        layer("Split", "split_flow", {"flow"}, {"flow_a", "flow_b"}),
        layer("lattix.Warp", "warp", {"img0", "flow_a"}, {"warped0"}),
        layer("Concat", "cat", {"warped0", "img1", "flow_b", "3", "4", "5", "6", "7", "8", "9", "10"}, {"all"}, "0=0"),
        conv1("blend", "all", "output", 3, in_c, blend_weights(ws, in_c, 6, F, eq), ws.take(3, 0.03f)),
    };
}

// Four stages refine a flow of five planes: two displacement pairs and a mask. Each stage reads
// the same 7 channels, 3 + 3 of the frames and 1 of the timestep map. The blobs "flow0" to "flow3"
// are named so that a run can be given corrected values for them and go on from there.
static std::vector<ModelLayer> v4_flownet(FixtureKind kind, WeightSource& ws)
{
    const bool eq = kind == EQUIVARIANT;
    const KernelPlan plan = {2, 1.f};
    // displacement biases would not turn with the variants
    auto bias = [&](float scale) {
        // Five values are drawn in either case, and the mask's bias is kept for equivariant
        // networks too, as a scalar does not turn with the frame.
        std::vector<float> b = ws.take(5, scale);
        if (eq)
            b[0] = b[1] = b[2] = b[3] = 0.f;
        return b;
    };
    std::vector<ModelLayer> net = {
        input_layer("in0"),
        input_layer("in1"),
        input_layer("in2"),
        layer("Split", "split0", {"in0"}, {"in0_a", "in0_b"}),
        layer("Split", "split1", {"in1"}, {"in1_a", "in1_b"}),
        layer("Split", "split2", {"in2"}, {"in2_a", "in2_b"}),
        layer("Concat", "cat", {"in0_a", "in1_a", "in2_a"}, {"all"}, "0=0"),
        layer("Split", "split_all", {"all"}, {"all0", "all1", "all2", "all3"}),
        conv3("stage0", "all0", "flow0", 5, 7, kernels(ws, 5, 7, eq, plan), bias(0.5f)),
    };
    // Each refinement gives 0.5 * the flow before + its own delta. With deltas of zero a flow of 4
    // in stage 0 ends as 4, 2, 1, 0.5, so a correction made to an early stage still shows in the
    // result, and leaving one out can be noticed.
    for (int k = 1; k < 4; k++)
    {
        const std::string d = "delta" + std::to_string(k);
        net.push_back(conv3("stage" + std::to_string(k), "all" + std::to_string(k), d, 5, 7, kernels(ws, 5, 7, eq, plan),
                            bias(0.3f)));
        net.push_back(layer("Eltwise", "refine" + std::to_string(k), {"flow" + std::to_string(k - 1), d},
                            {"flow" + std::to_string(k)}, "0=1 -23301=2,0.5,1.0"));
    }
    // With NO_FLOW the four flows exist as usual and it is the final blob "out0" that is absent.
    const std::string out = kind == NO_FLOW ? "out_frame" : "out0";
    // Cuts the five planes into 2, 2 and 1: the displacements for the first and the second frame,
    // then the mask.
    net.push_back(layer("Slice", "parts", {"flow3"}, {"fa", "fb", "mask"}, "-23300=3,2,2,1 1=0"));
    net.push_back(layer("lattix.Warp", "warp0", {"in0_b", "fa"}, {"warped0"}));
    net.push_back(layer("lattix.Warp", "warp1", {"in1_b", "fb"}, {"warped1"}));
    // the mask enters squared too: a linear term would cancel between a
    // pair's output and the swapped pair's, whose masks are negatives
    net.push_back(layer("Split", "split_mask", {"mask"}, {"mask_a", "mask_b"}));
    net.push_back(layer("UnaryOp", "square", {"mask_b"}, {"mask_sq"}, "0=4"));
    // Nine channels in this order: 0 to 5 the warped frames, 6 the mask, 7 the timestep map, 8 the
    // squared mask. The weights below count on it.
    net.push_back(layer("Concat", "cat_out", {"warped0", "warped1", "mask_a", "in2_b", "mask_sq"}, {"mixed"}, "0=0"));
    if (kind == WRONG_SIZE)
    {
        // 3 outputs of 9 inputs with 9 taps each. Stride 2 makes the picture half the size in both
        // directions.
        net.push_back(conv3("blend", "mixed", out, 3, 9, std::vector<float>(3 * 9 * 9, 0.05f), ws.take(3, 0.03f), 2));
    }
    else
    {
        // The first group of three is the warped first frame and the second the warped second one,
        // so the output is roughly their mean. No channel is declared a vector (a count of 0),
        // since mask and map hold scalars.
        std::vector<float> w = blend_weights(ws, 9, 9, 0, eq);
        for (int o = 0; o < 3; o++)
            w[o * 9 + 8] += 0.1f * (o + 1);
        net.push_back(conv1("blend", "mixed", out, 3, 9, w, ws.take(3, 0.03f)));
    }
    return net;
}

FixtureModel fixture_model(int generation, FixtureKind kind)
{
    // The seed follows from generation and kind, so a given pair has the same weights in each run.
    // The three older networks draw from this one source in turn, so a change to the draws of the
    // flow network also changes the two after it.
    WeightSource ws(100 + generation * 10 + (int)kind);
    FixtureModel m;
    m.generation = generation;
    if (generation == 4)
    {
        // Generation 4 has the flow network alone; contextnet and fusionnet stay empty, which
        // write_fixture_dir and host_interpolate expect.
        m.flownet = v4_flownet(kind, ws);
        return m;
    }
    m.flownet = older_flownet(generation, kind, ws);
    m.contextnet = older_contextnet(kind, ws);
    m.fusionnet = older_fusionnet(generation, kind, ws);
    return m;
}

// Returns the new directory, or an empty string after a failure, with nothing of it meant to stay
// behind. The caller has to call remove_fixture_dir on a directory it was given.
std::string write_fixture_dir(const FixtureModel& model, const std::string& name)
{
    std::string dir = ::testing::TempDir() + "lattix_cpu_" + name + "_XXXXXX";
    // mkdtemp replaces the six X in place, so it needs the string's own buffer and dir holds the
    // real name afterwards.
    if (!mkdtemp(&dir[0]))
        return "";
    bool ok = write_model(model.flownet, dir + "/flownet.param", dir + "/flownet.bin");
    if (model.generation != 4)
    {
        // "&& ok" stands last so that the write is tried even when one before it failed; the
        // failure is still remembered.
        ok = write_model(model.contextnet, dir + "/contextnet.param", dir + "/contextnet.bin") && ok;
        ok = write_model(model.fusionnet, dir + "/fusionnet.param", dir + "/fusionnet.bin") && ok;
    }
    if (!ok)
    {
        remove_fixture_dir(dir);
        return "";
    }
    return dir;
}

void remove_fixture_dir(const std::string& dir)
{
    // Tries the six names whatever the generation. Removing a file that was never written merely
    // fails, which is ignored, so this also serves after an incomplete write. rmdir takes an empty
    // directory only, so a file of another name would keep it in place.
    for (const char* net : {"flownet", "contextnet", "fusionnet"})
    {
        remove((dir + "/" + net + ".param").c_str());
        remove((dir + "/" + net + ".bin").c_str());
    }
    rmdir(dir.c_str());
}

// Returns null after recording a test failure, so a caller has to check the pointer. gtest's
// ASSERT macros need a function returning void, hence EXPECT followed by a return.
std::unique_ptr<Lattix> make_cpu_engine(const FixtureModel& model, const EngineFlags& flags)
{
    const std::string dir = write_fixture_dir(model, "g" + std::to_string(model.generation));
    EXPECT_FALSE(dir.empty());
    if (dir.empty())
        return nullptr;
    // The device -1 selects the CPU. The two comparisons pass the generation as a pair of flags,
    // both false for the first one.
    std::unique_ptr<Lattix> engine(new Lattix(-1, flags.spatial_tta, flags.temporal_tta, flags.half_res_flow,
                                              flags.cpu_threads, model.generation == 2, model.generation == 4,
                                              flags.size_multiple));
    const int ret = engine->load(wide_from_bytes(dir));
    // Before the result is looked at, so that a failed load leaves no directory behind either. The
    // engine is used after this point, so load must have read the files completely.
    remove_fixture_dir(dir);
    EXPECT_EQ(ret, 0);
    if (ret != 0)
        return nullptr;
    return engine;
}

// Runs the engine once and returns its code, with out filled even when that code is an error, so
// that a test can see what a refused call left in the output.
int run_process(const Lattix& engine, const Image& in0, const Image& in1, float timestep, Image& out)
{
    // exact-size inputs; the output between guards
    std::vector<unsigned char> a(in0.pixels), b(in1.pixels);
    const size_t size = (size_t)in0.w * in0.h * 3;
    const size_t guard = 64;
    // 64 bytes of a fixed pattern on either side of the picture. A write just outside the output
    // changes them and is reported below, where a plain heap buffer might hide it.
    std::vector<unsigned char> buffer(size + 2 * guard, 0xa5);
    // A Mat made from a pointer does not own the memory, so the vectors have to live until the
    // result has been copied out.
    ncnn::Mat m0(in0.w, in0.h, a.data(), (size_t)3u, 3);
    ncnn::Mat m1(in1.w, in1.h, b.data(), (size_t)3u, 3);
    ncnn::Mat mo(in0.w, in0.h, buffer.data() + guard, (size_t)3u, 3);

    const int ret = engine.process(m0, m1, timestep, mo);
    for (size_t i = 0; i < guard; i++)
    {
        EXPECT_EQ(buffer[i], 0xa5) << "written before the output at " << i;
        EXPECT_EQ(buffer[guard + size + i], 0xa5) << "written after the output at " << i;
    }

    // Size and data are taken from mo and not from buffer, so the result is still read correctly
    // if process has made mo refer to other memory.
    out.w = mo.w;
    out.h = mo.h;
    const unsigned char* p = (const unsigned char*)mo.data;
    out.pixels.assign(p, p + (size_t)mo.w * mo.h * 3);
    return ret;
}

// ---------------------------------------------------------------------------
// the interpreter

typedef std::map<int, std::vector<float>> Params;

// Reads ncnn's "id=value" tokens into lists by id. Plain values become lists of one, so "0=1"
// gives {1} under id 0.
static Params parse_params(const std::string& text)
{
    Params p;
    std::istringstream is(text);
    std::string tok;
    while (is >> tok)
    {
        const size_t eq = tok.find('=');
        int id = atoi(tok.substr(0, eq).c_str());
        std::string value = tok.substr(eq + 1);
        std::vector<float> values;
        if (id <= -23300)
        {
            // ncnn writes an array with id i under the key -23300 - i, with its length first.
            // "-23301=2,0.5,1.0" is thus stored under id 1 as {0.5, 1.0}; the count is dropped, as
            // the list knows its length.
            id = -id - 23300;
            std::istringstream vs(value);
            std::string item;
            std::getline(vs, item, ','); // count
            while (std::getline(vs, item, ','))
                values.push_back((float)atof(item.c_str()));
        }
        else
        {
            values.push_back((float)atof(value.c_str()));
        }
        p[id] = values;
    }
    return p;
}

static float param(const Params& p, int id, float fallback)
{
    Params::const_iterator it = p.find(id);
    return it == p.end() ? fallback : it->second[0];
}

// The textbook loops over output, position, input and kernel, slow but easy to check. The sum is
// kept in double so that the rounding of the reference stays far below that of a float
// implementation.
static Planes host_convolution(const ModelLayer& l, const Planes& in)
{
    const Params p = parse_params(l.params);
    const int out_c = (int)param(p, 0, 0);
    const int k = (int)param(p, 1, 1);
    const int stride = (int)param(p, 3, 1);
    const int pad = (int)param(p, 4, 0);
    const bool bias = param(p, 5, 0) != 0;
    // A width of 32 with a 3x3 kernel and padding 1 gives 31 / 1 + 1 = 32 at stride 1 and 31 / 2 +
    // 1 = 16 at stride 2, the division rounding down.
    const int ow = (in.w + 2 * pad - k) / stride + 1;
    const int oh = (in.h + 2 * pad - k) / stride + 1;
    const std::vector<float>& w = l.weights[0].values;
    Planes out = zero_planes(ow, oh, out_c);
    for (int o = 0; o < out_c; o++)
    {
        for (int y = 0; y < oh; y++)
        {
            for (int x = 0; x < ow; x++)
            {
                double sum = bias ? l.weights[1].values[o] : 0.0;
                for (int i = 0; i < in.c; i++)
                {
                    for (int ky = 0; ky < k; ky++)
                    {
                        for (int kx = 0; kx < k; kx++)
                        {
                            const int sy = y * stride + ky - pad;
                            const int sx = x * stride + kx - pad;
                            // Padding is zero, so a tap outside the frame adds nothing and can be
                            // skipped.
                            if (sy < 0 || sy >= in.h || sx < 0 || sx >= in.w)
                                continue;
                            sum += (double)w[(((size_t)o * in.c + i) * k + ky) * k + kx] * in.at(i, sy, sx);
                        }
                    }
                }
                out.at(o, y, x) = (float)sum;
            }
        }
    }
    return out;
}

// Copies count whole planes from plane `from` on, which is one contiguous range. The range must
// lie within the input; it is not checked.
static Planes host_channels(const Planes& in, int from, int count)
{
    Planes out = zero_planes(in.w, in.h, count);
    std::copy(in.v.begin() + (size_t)from * in.w * in.h, in.v.begin() + (size_t)(from + count) * in.w * in.h,
              out.v.begin());
    return out;
}

// Computes one layer and leaves one entry in out for each of its tops, in their order, which
// host_run relies on. out has to come in empty, as Slice appends to it. The branches cover the
// parameters that the networks above use, not the whole of ncnn's layers.
static void host_layer(const ModelLayer& l, const std::vector<Planes>& in, std::vector<Planes>& out)
{
    const Params p = parse_params(l.params);
    if (l.type == "Split")
    {
        out.assign(l.tops.size(), in[0]);
    }
    else if (l.type == "Concat")
    {
        // Starts with no channels and appends whole planes, which is right because channels are
        // the outermost dimension. The inputs must share the size of the first.
        Planes cat = zero_planes(in[0].w, in[0].h, 0);
        for (const Planes& b : in)
        {
            cat.c += b.c;
            cat.v.insert(cat.v.end(), b.v.begin(), b.v.end());
        }
        out.assign(1, cat);
    }
    else if (l.type == "Slice")
    {
        int from = 0;
        for (float n : p.at(0))
        {
            out.push_back(host_channels(in[0], from, (int)n));
            from += (int)n;
        }
    }
    else if (l.type == "Convolution")
    {
        out.assign(1, host_convolution(l, in[0]));
    }
    else if (l.type == "BinaryOp") // a scalar multiplication
    {
        Planes r = in[0];
        for (float& v : r.v)
            v *= param(p, 2, 0.f);
        out.assign(1, r);
    }
    else if (l.type == "Eltwise") // a weighted sum
    {
        Planes r = in[0];
        const std::vector<float>& coeffs = p.at(1);
        // Two inputs with one coefficient each; further inputs would be ignored.
        for (size_t i = 0; i < r.v.size(); i++)
            r.v[i] = in[0].v[i] * coeffs[0] + in[1].v[i] * coeffs[1];
        out.assign(1, r);
    }
    else if (l.type == "UnaryOp") // a square
    {
        Planes r = in[0];
        for (float& v : r.v)
            v *= v;
        out.assign(1, r);
    }
    else if (l.type == "lattix.Warp")
    {
        out.assign(1, reference_warp(in[0], in[1]));
    }
    else
    {
        ADD_FAILURE() << "no host version of " << l.type;
        // One empty entry for each top, so that host_run can still index the list after the
        // failure has been recorded.
        out.assign(l.tops.size(), Planes());
    }
}

// Works backwards: finds the layer that makes the blob, gets its inputs by recursion, then
// computes it. A blob that is already in the map is taken as it is and nothing before it runs, so
// a caller can replace an intermediate result by putting it there. The results stay in the map, so
// later requests reuse them; one map therefore belongs to one set of inputs, which must be in it
// beforehand.
Planes host_run(const std::vector<ModelLayer>& net, Blobs& blobs, const std::string& name)
{
    Blobs::const_iterator found = blobs.find(name);
    if (found != blobs.end())
        return found->second;
    for (const ModelLayer& l : net)
    {
        std::vector<std::string>::const_iterator t = std::find(l.tops.begin(), l.tops.end(), name);
        if (t == l.tops.end())
            continue;
        std::vector<Planes> in;
        for (const std::string& b : l.bottoms)
            in.push_back(host_run(net, blobs, b));
        std::vector<Planes> out;
        host_layer(l, in, out);
        // Each top is stored, not just the one asked for, so the layer runs once however many of
        // its outputs are wanted.
        for (size_t i = 0; i < l.tops.size(); i++)
            blobs[l.tops[i]] = out[i];
        return blobs[name];
    }
    ADD_FAILURE() << "no blob " << name;
    return Planes();
}

// ---------------------------------------------------------------------------
// the interpolation

// R, G, B planes times the float nearest 1/255, zero beyond the frame.
static Planes host_padded(const Image& im, int W, int H)
{
    Planes p = zero_planes(W, H, 3);
    // 2 - c reverses the order of the bytes: plane 0, red, comes from byte 2 of a pixel. The
    // product with the rounded 1/255 can differ in the last bit from a division by 255, so the two
    // are not interchangeable in a reference.
    for (int c = 0; c < 3; c++)
        for (int y = 0; y < im.h; y++)
            for (int x = 0; x < im.w; x++)
                p.at(c, y, x) = im.pixels[((size_t)y * im.w + x) * 3 + (2 - c)] * (1.f / 255.f);
    return p;
}

// Writes each pixel to the place tta_index gives it in variant k. Variant 0 is the frame itself,
// which lets the runs without spatial TTA take the same path with n = 1. Variants 4 to 7 are
// transposed, so their width and height are exchanged.
static Planes host_variant(const Planes& p, int k)
{
    Planes v = zero_planes(tta_width(k, p.w, p.h), tta_height(k, p.w, p.h), p.c);
    for (int c = 0; c < p.c; c++)
        for (int y = 0; y < p.h; y++)
            for (int x = 0; x < p.w; x++)
                v.v[(size_t)c * v.w * v.h + tta_index(k, x, y, p.w, p.h)] = p.at(c, y, x);
    return v;
}

// ncnn's bilinear Interp taps of every output position along one axis.
static void linear_taps(int in, int out, std::vector<int>& at, std::vector<float>& frac)
{
    at.resize(out);
    frac.resize(out);
    for (int d = 0; d < out; d++)
        linear_tap(in, out, d, at[d], frac[d]);
}

// at is the first of two neighbouring samples and frac the weight of the second, so position at +
// 1 must exist too. Rows are blended first, then the two results, in double.
static Planes host_resize(const Planes& in, int ow, int oh)
{
    std::vector<int> xs, ys;
    std::vector<float> fx, fy;
    linear_taps(in.w, ow, xs, fx);
    linear_taps(in.h, oh, ys, fy);
    Planes out = zero_planes(ow, oh, in.c);
    for (int c = 0; c < in.c; c++)
    {
        for (int y = 0; y < oh; y++)
        {
            for (int x = 0; x < ow; x++)
            {
                const double a = fx[x], b = fy[y];
                const double top = in.at(c, ys[y], xs[x]) * (1 - a) + in.at(c, ys[y], xs[x] + 1) * a;
                const double bottom = in.at(c, ys[y] + 1, xs[x]) * (1 - a) + in.at(c, ys[y] + 1, xs[x] + 1) * a;
                out.at(c, y, x) = (float)(top * (1 - b) + bottom * b);
            }
        }
    }
    return out;
}

static Planes host_flow(const FixtureModel& m, const EngineFlags& f, const Planes& a, const Planes& b)
{
    Blobs blobs;
    if (!f.half_res_flow)
    {
        blobs["input0"] = a;
        blobs["input1"] = b;
        return host_run(m.flownet, blobs, "flow");
    }
    // The older generations pad to multiples of 32, so halving leaves no remainder.
    blobs["input0"] = host_resize(a, a.w / 2, a.h / 2);
    blobs["input1"] = host_resize(b, b.w / 2, b.h / 2);
    Planes flow = host_resize(host_run(m.flownet, blobs, "flow"), a.w, a.h);
    // Displacements count pixels, so 3 pixels at half size are 6 at full size. Resizing alone
    // changes the number of samples but not their unit.
    for (float& v : flow.v)
        v *= 2.f;
    return flow;
}

// Temporal merge of a flow with the swapped pair's, by plane count.
static void host_merge(Planes& f, Planes& r)
{
    // Afterwards the two flows agree exactly: each can be derived from the other by exchanging the
    // frames.
    for (int y = 0; y < f.h; y++)
    {
        for (int x = 0; x < f.w; x++)
        {
            // With one displacement, the swapped pair's flow should be the negative of this one.
            // From 3 and -1 both get the size (3 + 1) / 2 = 2, written as 2 and -2.
            if (f.c == 2)
            {
                const float fx = (f.at(0, y, x) - r.at(0, y, x)) * 0.5f;
                const float fy = (f.at(1, y, x) - r.at(1, y, x)) * 0.5f;
                f.at(0, y, x) = fx;
                f.at(1, y, x) = fy;
                r.at(0, y, x) = -fx;
                r.at(1, y, x) = -fy;
                continue;
            }
            // With a displacement for each frame, swapping the frames exchanges the pairs, so
            // planes 0 and 1 belong to planes 2 and 3 of the other run, without a change of sign.
            // If f has 4 in plane 0 and r has 2 in plane 2, both become 3.
            const float a = (f.at(0, y, x) + r.at(2, y, x)) * 0.5f;
            const float b = (f.at(1, y, x) + r.at(3, y, x)) * 0.5f;
            const float c = (f.at(2, y, x) + r.at(0, y, x)) * 0.5f;
            const float d = (f.at(3, y, x) + r.at(1, y, x)) * 0.5f;
            // The four means are finished before anything is written, since f and r are both
            // sources and targets.
            const float n[4] = {a, b, c, d};
            const float rn[4] = {c, d, a, b};
            for (int q = 0; q < 4; q++)
            {
                f.at(q, y, x) = n[q];
                r.at(q, y, x) = rn[q];
            }
            if (f.c == 5)
            {
                // The mask weighs one frame against the other, so it changes its sign with the
                // swap: 0.6 and -0.2 become 0.4 and -0.4.
                const float e = (f.at(4, y, x) - r.at(4, y, x)) * 0.5f;
                f.at(4, y, x) = e;
                r.at(4, y, x) = -e;
            }
        }
    }
}

// The eight variants' flows averaged as the formulas say, written back in
// each variant's orientation.
static void host_average(Planes flows[8])
{
    // Taken from variant 0, which is not transposed; tta_index expects the size of the original
    // frame for each k.
    const int W = flows[0].w, H = flows[0].h;
    const int pairs = flows[0].c >= 4 ? 2 : 1;
    for (int y = 0; y < H; y++)
    {
        for (int x = 0; x < W; x++)
        {
            // Pointers to the values of the eight variants that show the same pixel of the frame,
            // so that reading and writing back use the same places.
            float* p[8][5];
            for (int k = 0; k < 8; k++)
            {
                const ptrdiff_t at = tta_index(k, x, y, W, H);
                for (int q = 0; q < flows[k].c; q++)
                    p[k][q] = &flows[k].v[(size_t)q * flows[k].w * flows[k].h + at];
            }
            for (int pair = 0; pair < pairs; pair++)
            {
                float xs[8], ys[8];
                for (int k = 0; k < 8; k++)
                {
                    xs[k] = *p[k][2 * pair];
                    ys[k] = *p[k][2 * pair + 1];
                }
                // Each term undoes its variant's mirroring, and for 4 to 7 the transposition,
                // which is why those take X from ys. For a motion of (2, 1) variant 1 should hold
                // (-2, 1) and variant 5 (-1, 2); if the eight agree, X is 16 * 0.125 = 2. The
                // signs must match the table below, which applies the same changes in reverse.
                const float X = (xs[0] - xs[1] - xs[2] + xs[3] + ys[4] + ys[5] - ys[6] - ys[7]) * 0.125f;
                const float Y = (ys[0] + ys[1] - ys[2] - ys[3] + xs[4] - xs[5] - xs[6] + xs[7]) * 0.125f;
                const float written[8][2] = {{X, Y}, {-X, Y}, {-X, -Y}, {X, -Y}, {Y, X}, {-Y, X}, {-Y, -X}, {Y, -X}};
                for (int k = 0; k < 8; k++)
                {
                    *p[k][2 * pair] = written[k][0];
                    *p[k][2 * pair + 1] = written[k][1];
                }
            }
            if (flows[0].c == 5)
            {
                // The mask is a scalar that mirroring leaves as it is, so this is a plain mean
                // without signs.
                const float m = (*p[0][4] + *p[1][4] + *p[2][4] + *p[3][4] + *p[4][4] + *p[5][4] + *p[6][4] + *p[7][4])
                                * 0.125f;
                for (int k = 0; k < 8; k++)
                    *p[k][4] = m;
            }
        }
    }
}

// Crop, mean of the variants (and of the swapped pair), x 255 + 0.5, bytes.
static Image host_bytes(const std::vector<Planes>& out, const std::vector<Planes>& rev, int w, int h)
{
    // One picture without spatial TTA, eight with it. An empty rev means that there was no
    // temporal TTA.
    const int n = (int)out.size();
    const int W = out[0].w, H = out[0].h;
    Image im;
    im.w = w;
    im.h = h;
    im.pixels.resize((size_t)w * h * 3);
    for (int c = 0; c < 3; c++)
    {
        for (int y = 0; y < h; y++)
        {
            for (int x = 0; x < w; x++)
            {
                float o = 0.f, q = 0.f;
                for (int k = 0; k < n; k++)
                {
                    // The loops stop at the unpadded w and h, which makes the crop, but the index
                    // needs the padded size, since that is how the variants were laid out.
                    const ptrdiff_t at = tta_index(k, x, y, W, H);
                    o += out[k].v[(size_t)c * out[k].w * out[k].h + at];
                    if (!rev.empty())
                        q += rev[k].v[(size_t)c * rev[k].w * rev[k].h + at];
                }
                o /= n;
                q /= n;
                // The swapped pair's mean counts as much as the first one's. Adding 0.5 before the
                // cast rounds: an output of 0.5 gives 127.5 + 0.5 = 128.
                const float v = rev.empty() ? o * 255.f + 0.5f : (o + q) * 0.5f * 255.f + 0.5f;
                // The clamp comes after the cast to int, as converting an out-of-range value
                // straight to a byte would not saturate.
                const int byte = std::min(std::max((int)v, 0), 255);
                im.pixels[((size_t)y * w + x) * 3 + (2 - c)] = (unsigned char)byte;
            }
        }
    }
    return im;
}

// Follows the flow, context and fusion networks of the generations before 4. These take no
// timestep, so there is none among the arguments.
static Image host_older(const FixtureModel& m, const EngineFlags& f, const Image& in0, const Image& in1)
{
    // Rounds up to a multiple of 32: 70 becomes 96 and 64 stays 64. The size_multiple of the flags
    // plays no part here.
    const int W = (in0.w + 31) / 32 * 32, H = (in0.h + 31) / 32 * 32;
    const int n = f.spatial_tta ? 8 : 1;
    const Planes p0 = host_padded(in0, W, H), p1 = host_padded(in1, W, H);

    Planes v0[8], v1[8], flow[8], rev[8];
    for (int k = 0; k < n; k++)
    {
        v0[k] = host_variant(p0, k);
        v1[k] = host_variant(p1, k);
        flow[k] = host_flow(m, f, v0[k], v1[k]);
    }
    // The temporal merge is done within each variant before the variants are averaged. The
    // reversed flow is then averaged on its own and not derived again.
    for (int k = 0; f.temporal_tta && k < n; k++)
    {
        rev[k] = host_flow(m, f, v1[k], v0[k]);
        host_merge(flow[k], rev[k]);
    }
    if (f.spatial_tta)
    {
        host_average(flow);
        if (f.temporal_tta)
            host_average(rev);
    }

    static const char* const features[4] = {"f1", "f2", "f3", "f4"};
    std::vector<Planes> out(n), rout;
    for (int k = 0; k < n; k++)
    {
        const bool g2 = m.generation == 2;
        Blobs c0, c1;
        c0["input.1"] = v0[k];
        // Generation 2 has a flow for each frame, planes 0 and 1 for the first and 2 and 3 for the
        // second. The others have one flow for both.
        c0["flow.0"] = g2 ? host_channels(flow[k], 0, 2) : flow[k];
        c1["input.1"] = v1[k];
        // Outside generation 2 the second frame's flow goes in as "flow.1", so the halving layer
        // before that blob does not run: the first frame is warped by half the flow and the second
        // by the whole of it.
        c1[g2 ? "flow.0" : "flow.1"] = g2 ? host_channels(flow[k], 2, 2) : flow[k];
        Blobs fu, fr;
        fu["img0"] = v0[k];
        fu["img1"] = v1[k];
        fu["flow"] = flow[k];
        fr["img0"] = v1[k];
        fr["img1"] = v0[k];
        fr["flow"] = rev[k];
        // Inputs 3 to 6 are the features of the first frame and 7 to 10 those of the second. The
        // swapped pair uses the same features with the places exchanged, so the context network is
        // not run again for it.
        for (int i = 0; i < 4; i++)
        {
            const Planes a = host_run(m.contextnet, c0, features[i]);
            const Planes b = host_run(m.contextnet, c1, features[i]);
            fu[std::to_string(3 + i)] = a;
            fu[std::to_string(7 + i)] = b;
            fr[std::to_string(3 + i)] = b;
            fr[std::to_string(7 + i)] = a;
        }
        out[k] = host_run(m.fusionnet, fu, "output");
        if (f.temporal_tta)
            rout.push_back(host_run(m.fusionnet, fr, "output"));
    }
    return host_bytes(out, rout, in0.w, in0.h);
}

// One run of generation 4's flow network up to blob `name`, given the
// frames, the map and the stage flows before `given`.
static Planes host_v4_run(const FixtureModel& m, const Planes& a, const Planes& b, const Planes& map,
                          const Planes* flows, int given, const std::string& name)
{
    // A fresh map for each run, so that nothing computed from uncorrected flows is carried over.
    // With given = 2, "flow0" and "flow1" are preset and "flow2" starts from the preset "flow1".
    // flows may be null when given is 0.
    Blobs blobs;
    blobs["in0"] = a;
    blobs["in1"] = b;
    blobs["in2"] = map;
    for (int i = 0; i < given; i++)
        blobs["flow" + std::to_string(i)] = flows[i];
    return host_run(m.flownet, blobs, name);
}

static Image host_v4(const FixtureModel& m, const EngineFlags& f, const Image& in0, const Image& in1, float t)
{
    const int mult = f.size_multiple;
    // Here the multiple comes from the flags: a width of 70 becomes 96 with 32 and 128 with 128.
    const int W = (in0.w + mult - 1) / mult * mult, H = (in0.h + mult - 1) / mult * mult;
    const int n = f.spatial_tta ? 8 : 1;
    const Planes p0 = host_padded(in0, W, H), p1 = host_padded(in1, W, H);
    Planes maps[2], rmaps[2];
    // Map 0 has the frame's shape and map 1 the transposed one, so k / 4 picks the right one for
    // variant k. The swapped pair is seen from the other end, so its maps hold 1 - t: 0.75 for a
    // timestep of 0.25.
    for (int i = 0; i < 2; i++)
    {
        maps[i] = zero_planes(i ? H : W, i ? W : H, 1);
        rmaps[i] = maps[i];
        std::fill(maps[i].v.begin(), maps[i].v.end(), t);
        std::fill(rmaps[i].v.begin(), rmaps[i].v.end(), 1.f - t);
    }

    Planes v0[8], v1[8];
    for (int k = 0; k < n; k++)
    {
        v0[k] = host_variant(p0, k);
        v1[k] = host_variant(p1, k);
    }

    std::vector<Planes> out(n), rout;
    // Without TTA there is nothing to correct between the stages, so the network runs through in
    // one go.
    if (!f.spatial_tta && !f.temporal_tta)
    {
        out[0] = host_v4_run(m, v0[0], v1[0], maps[0], 0, 0, "out0");
        return host_bytes(out, rout, in0.w, in0.h);
    }

    Planes flows[8][4], rflows[8][4];
    // The variants go through the stages in step. A stage has to be merged and averaged over all
    // variants before the next one begins, because the next one builds on the corrected flow;
    // correcting just the last stage would give another result.
    for (int s = 0; s < 4; s++)
    {
        Planes stage[8], rstage[8];
        for (int k = 0; k < n; k++)
        {
            const std::string name = "flow" + std::to_string(s);
            // The s corrected flows of this variant are preset, so of the flows just stage s is
            // computed.
            stage[k] = host_v4_run(m, v0[k], v1[k], maps[k / 4], flows[k], s, name);
            if (f.temporal_tta)
            {
                rstage[k] = host_v4_run(m, v1[k], v0[k], rmaps[k / 4], rflows[k], s, name);
                host_merge(stage[k], rstage[k]);
            }
        }
        if (f.spatial_tta)
        {
            host_average(stage);
            if (f.temporal_tta)
                host_average(rstage);
        }
        for (int k = 0; k < n; k++)
        {
            flows[k][s] = stage[k];
            rflows[k][s] = rstage[k];
        }
    }
    // With the four flows preset, what remains to run is the slicing, the warps and the blend.
    for (int k = 0; k < n; k++)
    {
        out[k] = host_v4_run(m, v0[k], v1[k], maps[k / 4], flows[k], 4, "out0");
        if (f.temporal_tta)
            rout.push_back(host_v4_run(m, v1[k], v0[k], rmaps[k / 4], rflows[k], 4, "out0"));
    }
    return host_bytes(out, rout, in0.w, in0.h);
}

Image host_interpolate(const FixtureModel& model, const EngineFlags& flags, const Image& in0, const Image& in1,
                       float timestep)
{
    // The ends return the input frames byte for byte, without padding or a network, in each
    // generation. For other values the timestep matters to generation 4 alone.
    if (timestep == 0.f)
        return in0;
    if (timestep == 1.f)
        return in1;
    return model.generation == 4 ? host_v4(model, flags, in0, in1, timestep) : host_older(model, flags, in0, in1);
}

} // namespace cpu_fixture
