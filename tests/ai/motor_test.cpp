// The engine's layers against PyTorch on seeded inputs and weights, and their determinism.
#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sched.h>
#include <unistd.h>

#include "ai/capas.h"
#include "ai/motor.h"
#include "ai/safetensors.h"
#include "ai_support.h"
#include "entorno_prueba.h"

namespace fs = std::filesystem;
using ai::Tensor;
using nlohmann::ordered_json;

namespace {

// One comparison with PyTorch. The script is told what to compute by `op` and `params`, while
// `ours` has its settings written into the call, so a setting changed in one place must be changed
// in the other or the two sides compute different things.
struct Case {
    std::string name, op;
    ordered_json params;
    std::vector<std::pair<std::string, Tensor>> inputs;
    std::function<Tensor(const std::vector<std::pair<std::string, Tensor>>&)> ours;
};

// Linear search by name, first match wins. The result refers into `v`, so it lives only as long as
// that list; a name that is absent throws, so a misspelt input fails the test instead of passing
// as an empty tensor.
const Tensor& in(const std::vector<std::pair<std::string, Tensor>>& v, const std::string& n) {
    for (const auto& [k, t] : v)
        if (k == n) return t;
    throw std::out_of_range(n);
}

// The periodic form of the window: the cosine is divided by n, not n - 1, so the last sample does
// not return to zero. For n = 4 the values are 0, 0.5, 1, 0.5.
Tensor hann(int64_t n) {
    Tensor w({n});
    for (int64_t i = 0; i < n; ++i) w.data[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / n));
    return w;
}

// Shapes follow PyTorch's layout: `xs` is batch, channels, then the spatial axes; `ws` is
// {outputs, inputs / groups, kernel...} for a convolution and {inputs, outputs / groups,
// kernel...} for a transposed one. The input, weights and bias take seeds `seed`, `seed + 1` and
// `seed + 2`.
Case conv_case(std::string name, std::vector<int64_t> xs, std::vector<int64_t> ws, ai::Conv p, bool transposed,
               bool bias, uint32_t seed) {
    Case c;
    c.name = std::move(name);
    c.op = transposed ? "conv_transpose" : "conv";
    const size_t sp = xs.size() - 2;
    // Spells a setting out to one value per spatial axis for the script: empty gives the default
    // everywhere, a single value is repeated, a longer list is taken axis by axis. In 2-D, padding
    // {} becomes [0, 0], {1} becomes [1, 1] and {4, 1} stays. The engine still receives the short
    // form, so its own reading of it is tested too.
    auto list = [&](const std::vector<int64_t>& v, int64_t def) {
        ordered_json j = ordered_json::array();
        for (size_t i = 0; i < sp; ++i) j.push_back(v.empty() ? def : v.size() == 1 ? v[0] : v[i]);
        return j;
    };
    c.params = {{"stride", list(p.stride, 1)}, {"padding", list(p.padding, 0)}, {"dilation", list(p.dilation, 1)},
                {"output_padding", list(p.output_padding, 0)}, {"groups", p.groups}};
    c.inputs = {{"x", aitest::seeded(xs, seed)}, {"w", aitest::seeded(ws, seed + 1, 0.3f)}};
    // The bias has one value per output channel, and the transposed layout stores outputs per
    // group: weights {4, 3, 3} in 2 groups give 3 * 2 = 6 outputs.
    const int64_t O = transposed ? ws[1] * p.groups : ws[0];
    if (bias) c.inputs.push_back({"b", aitest::seeded({O}, seed + 2)});
    // Captured by value because the case outlives this call. Without a bias an empty tensor is
    // handed over, which the engine takes as none.
    c.ours = [p, transposed, bias](const auto& v) {
        const Tensor b = bias ? in(v, "b") : Tensor();
        return transposed ? ai::conv_transpose(in(v, "x"), in(v, "w"), b, p) : ai::conv(in(v, "x"), in(v, "w"), b, p);
    };
    return c;
}

std::vector<Case> cases() {
    std::vector<Case> cs;
    // The braces of ai::Conv hold stride, padding, dilation, output padding and groups, in that
    // order. Here the 5 taps at dilation 2 span 9 samples, so the length is (50 + 6 - 9) / 2 + 1 =
    // 24, with the odd sample left over at the end unused.
    cs.push_back(conv_case("conv1d strided dilated grouped", {2, 6, 50}, {8, 3, 5}, {{2}, {3}, {2}, {}, 2}, false, true, 1));
    cs.push_back(conv_case("conv1d like a demucs encoder", {1, 4, 40}, {6, 4, 8}, {{4}, {2}, {}, {}, 1}, false, true, 2));
    // As many groups as channels: each filter sees a single input channel, hence the 1 in the
    // weights' second axis.
    cs.push_back(conv_case("conv1d depthwise without bias", {2, 5, 31}, {5, 1, 3}, {{1}, {1}, {}, {}, 5}, false, false, 3));
    cs.push_back(conv_case("conv2d 3x3", {2, 3, 17, 19}, {5, 3, 3, 3}, {{1}, {1}, {}, {}, 1}, false, true, 4));
    cs.push_back(conv_case("conv2d strided dilated grouped", {1, 4, 16, 12}, {6, 2, 3, 2}, {{2, 1}, {1, 0}, {1, 2}, {}, 2},
                           false, true, 5));
    cs.push_back(conv_case("conv_transpose1d", {2, 6, 20}, {6, 4, 8}, {{4}, {2}, {}, {}, 1}, true, true, 6));
    // Output padding lengthens the result at one end only: (15 - 1) * 2 - 2 * 1 + 3 + 1 = 30
    // samples, where 29 would come out without it.
    cs.push_back(conv_case("conv_transpose1d grouped with output padding", {1, 4, 15}, {4, 3, 3}, {{2}, {1}, {}, {1}, 2},
                           true, true, 7));
    cs.push_back(conv_case("conv_transpose2d like a demucs decoder", {1, 4, 8, 5}, {4, 3, 8, 1}, {{4, 1}, {}, {}, {}, 1},
                           true, true, 8));
    cs.push_back(conv_case("conv_transpose1d dilated", {1, 3, 9}, {3, 2, 3}, {{1}, {2}, {2}, {}, 1}, true, false, 9));
    // Wide layers run in blocked layouts (3x3 at stride 1 through Winograd), narrow ones in the plain one.
    cs.push_back(conv_case("conv2d 3x3 on 16 channels", {2, 16, 11, 9}, {32, 16, 3, 3}, {{1}, {1}, {}, {}, 1}, false,
                           true, 80));
    cs.push_back(conv_case("conv2d 3x3 on 32 channels, batch 4", {4, 32, 16, 16}, {64, 32, 3, 3}, {{1}, {1}, {}, {}, 1},
                           false, true, 98));
    cs.push_back(conv_case("conv1d strided on 16 channels", {1, 16, 70}, {32, 16, 8}, {{4}, {2}, {}, {}, 1}, false,
                           true, 83));
    cs.push_back(conv_case("conv2d (8,1) stride (4,1) on 16 channels", {1, 16, 36, 5}, {16, 16, 8, 1},
                           {{4, 1}, {}, {}, {}, 1}, false, false, 86));
    // Kernels one column wide run through the row kernel where the processor has AVX-512: tiles of 48
    // columns and 8 output channels, cut short at the edges; taps outside the input skipped.
    cs.push_back(conv_case("conv2d (8,1) stride (4,1) padded, width 53", {2, 20, 41, 53}, {24, 20, 8, 1},
                           {{4, 1}, {2, 0}, {}, {}, 1}, false, true, 110));
    // Dilation 2 along the height makes 3 taps span 5 rows; the 3 along the width has no effect on
    // a kernel one column wide. Width 100 splits into 48 + 48 + 4 columns and 12 outputs into 8 +
    // 4, so both kinds of cut tile occur.
    cs.push_back(conv_case("conv2d (3,1) dilated along H, width 100, 12 outputs", {1, 16, 30, 100}, {12, 16, 3, 1},
                           {{1, 1}, {3, 0}, {2, 3}, {}, 1}, false, true, 113));
    cs.push_back(conv_case("conv2d (5,1) stride (4,1) on width 1", {1, 8, 20, 1}, {8, 8, 5, 1}, {{4, 1}, {1, 0}, {}, {}, 1},
                           false, false, 116));
    // With 3 input rows padded by 3 on each side, 8 output rows come out. Rows 0, 1, 6 and 7 have
    // both taps in the padding, so they must hold the bias alone; 9 outputs leave a last tile of
    // one channel.
    cs.push_back(conv_case("conv2d (2,1) with rows of padding only", {1, 4, 3, 7}, {9, 4, 2, 1}, {{1, 1}, {3, 0}, {}, {}, 1},
                           false, true, 119));
    // Deep layers (input channels x kernel height beyond 1024) run on oneDNN's blocked kernel; the
    // deepest the row kernel takes, 20 outputs: two tiles and a part.
    cs.push_back(conv_case("conv2d (8,1) stride (4,1) padded on 160 channels, width 37", {1, 160, 13, 37},
                           {20, 160, 8, 1}, {{4, 1}, {2, 0}, {}, {}, 1}, false, true, 125));
    // 128 channels * 8 taps is exactly 1024, which is not beyond the limit, whereas the 160
    // channels of the case above give 1280. The two cases sit on either side of the switch, so
    // moving the limit means moving these sizes.
    cs.push_back(conv_case("conv2d (8,1) stride (4,1) padded on 128 channels, width 37", {1, 128, 13, 37},
                           {20, 128, 8, 1}, {{4, 1}, {2, 0}, {}, {}, 1}, false, true, 126));
    // Strided 1-D layers through the row kernel, their input dealt into one row per phase of the
    // stride, summed over two runs of channels: tiles inside the input (stride 4: dealt with vector
    // shuffles), tiles at the padded ends, a cut last tile; a kernel that is no multiple of the
    // stride (taps past its end weigh 0).
    cs.push_back(conv_case("conv1d (8) stride 4 padded, three column tiles, batch 2", {2, 24, 500}, {16, 24, 8},
                           {{4}, {2}, {}, {}, 1}, false, true, 140));
    // Five taps at stride 3 are dealt as two rounds of three, the sixth being the one that weighs
    // 0. The length is (160 + 2 - 5) / 3 + 1 = 53.
    cs.push_back(conv_case("conv1d (5) stride 3, 10 outputs", {1, 9, 160}, {10, 9, 5}, {{3}, {1}, {}, {}, 1}, false,
                           false, 143));
    // The kernel is shorter than the stride, so every second input row is never read: 12 rows give
    // 6.
    cs.push_back(conv_case("conv2d (1,1) stride (2,1), width 32", {1, 16, 12, 32}, {16, 16, 1, 1},
                           {{2, 1}, {}, {}, {}, 1}, false, true, 122));
    cs.push_back(conv_case("conv1d grouped, 16 channels a group", {2, 32, 20}, {32, 16, 3}, {{1}, {1}, {}, {}, 2}, false,
                           true, 89));
    {
        Case c{"matmul batched", "matmul", ordered_json::object(),
               {{"a", aitest::seeded({2, 3, 7, 9}, 10)}, {"b", aitest::seeded({2, 3, 9, 5}, 11)}},
               [](const auto& v) { return ai::matmul(in(v, "a"), in(v, "b")); }};
        cs.push_back(c);
        // The case is reused with its lambda unchanged, which works because the lambda finds its
        // operands by name. The single {9, 5} matrix has to serve all 4 matrices on the left.
        c.name = "matmul with one right-hand matrix";
        c.inputs = {{"a", aitest::seeded({4, 6, 9}, 12)}, {"b", aitest::seeded({9, 5}, 13)}};
        cs.push_back(c);
    }
    cs.push_back({"linear", "linear", ordered_json::object(),
                  {{"x", aitest::seeded({3, 4, 10}, 14)}, {"w", aitest::seeded({7, 10}, 15)}, {"b", aitest::seeded({7}, 16)}},
                  [](const auto& v) { return ai::linear(in(v, "x"), in(v, "w"), in(v, "b")); }});
    cs.push_back({"softmax last axis", "softmax", {{"axis", -1}}, {{"x", aitest::seeded({4, 5, 33}, 17, 3.0f)}},
                  [](const auto& v) { return ai::softmax(in(v, "x"), -1); }});
    cs.push_back({"softmax middle axis", "softmax", {{"axis", 1}}, {{"x", aitest::seeded({4, 5, 33}, 18, 3.0f)}},
                  [](const auto& v) { return ai::softmax(in(v, "x"), 1); }});
    // The call leaves the stride and padding out, so its defaults must be the kernel size and
    // zero, as `params` states. Height 11 gives (11 - 2) / 2 + 1 = 5 rows: the last row fills no
    // window and is dropped.
    cs.push_back({"avg_pool2d 2x2", "avg_pool2d", {{"kernel", {2, 2}}, {"stride", {2, 2}}, {"padding", {0, 0}}},
                  {{"x", aitest::seeded({2, 3, 11, 12}, 19)}},
                  [](const auto& v) { return ai::pool2d(in(v, "x"), ai::Pool::Avg, {2, 2}); }});
    cs.push_back({"avg_pool2d padded", "avg_pool2d", {{"kernel", {3, 2}}, {"stride", {2, 1}}, {"padding", {1, 1}}},
                  {{"x", aitest::seeded({1, 2, 9, 7}, 20)}},
                  [](const auto& v) { return ai::pool2d(in(v, "x"), ai::Pool::Avg, {3, 2}, {2, 1}, {1, 1}); }});
    cs.push_back({"max_pool2d", "max_pool2d", {{"kernel", {2, 3}}, {"stride", {2, 3}}, {"padding", {0, 0}}},
                  {{"x", aitest::seeded({2, 3, 10, 12}, 21)}},
                  [](const auto& v) { return ai::pool2d(in(v, "x"), ai::Pool::Max, {2, 3}); }});
    // The same 5 channels with two spatial axes and with one, since the statistics belong to axis
    // 1 whatever follows it.
    for (auto shape : {std::vector<int64_t>{2, 5, 7, 6}, std::vector<int64_t>{3, 5, 11}}) {
        Tensor var = aitest::seeded({5}, 23);
        // A variance must be positive because the layer divides by its square root; squaring
        // removes the sign and 0.1 keeps it clear of zero.
        for (float& f : var.data) f = f * f + 0.1f;
        // The call passes no epsilon, so this case also holds the engine's default to the 1e-5
        // given to PyTorch. The group and layer norms below do the same; rms_norm passes its own.
        cs.push_back({"batch_norm " + ai::shape_text(shape), "batch_norm", {{"eps", 1e-5}},
                      {{"x", aitest::seeded(shape, 22)}, {"mean", aitest::seeded({5}, 24)}, {"var", var},
                       {"gamma", aitest::seeded({5}, 25)}, {"beta", aitest::seeded({5}, 26)}},
                      [](const auto& v) {
                          return ai::batch_norm(in(v, "x"), in(v, "mean"), in(v, "var"), in(v, "gamma"), in(v, "beta"));
                      }});
    }
    cs.push_back({"group_norm", "group_norm", {{"groups", 3}, {"eps", 1e-5}},
                  {{"x", aitest::seeded({2, 6, 5, 4}, 27, 2.0f)}, {"gamma", aitest::seeded({6}, 28)}, {"beta", aitest::seeded({6}, 29)}},
                  [](const auto& v) { return ai::group_norm(in(v, "x"), 3, in(v, "gamma"), in(v, "beta")); }});
    // One sample in one group, long enough to be cut in pieces among the threads.
    cs.push_back({"group_norm of one long group", "group_norm", {{"groups", 1}, {"eps", 1e-5}},
                  {{"x", aitest::seeded({1, 6, 9001}, 42, 2.0f)}, {"gamma", aitest::seeded({6}, 43)}, {"beta", aitest::seeded({6}, 44)}},
                  [](const auto& v) { return ai::group_norm(in(v, "x"), 1, in(v, "gamma"), in(v, "beta")); }});
    cs.push_back({"layer_norm", "layer_norm", {{"eps", 1e-5}},
                  {{"x", aitest::seeded({3, 4, 16}, 30, 2.0f)}, {"gamma", aitest::seeded({16}, 31)}, {"beta", aitest::seeded({16}, 32)}},
                  [](const auto& v) { return ai::layer_norm(in(v, "x"), in(v, "gamma"), in(v, "beta")); }});
    cs.push_back({"rms_norm", "rms_norm", {{"eps", 1e-6}}, {{"x", aitest::seeded({3, 4, 16}, 33)}, {"w", aitest::seeded({16}, 34)}},
                  [](const auto& v) { return ai::rms_norm(in(v, "x"), in(v, "w"), 1e-6f); }});
    cs.push_back({"relu", "relu", ordered_json::object(), {{"x", aitest::seeded({5, 40}, 35)}},
                  [](const auto& v) { return ai::relu(in(v, "x")); }});
    cs.push_back({"sigmoid", "sigmoid", ordered_json::object(), {{"x", aitest::seeded({5, 40}, 36, 4.0f)}},
                  [](const auto& v) { return ai::sigmoid(in(v, "x")); }});
    cs.push_back({"gelu", "gelu", ordered_json::object(), {{"x", aitest::seeded({5, 40}, 37, 3.0f)}},
                  [](const auto& v) { return ai::gelu(in(v, "x")); }});
    // The 8 channels are split in two halves of 4, one gating the other, so the result is {2, 4,
    // 13}.
    cs.push_back({"glu on the channels", "glu", {{"dim", 1}}, {{"x", aitest::seeded({2, 8, 13}, 38)}},
                  [](const auto& v) { return ai::glu(in(v, "x"), 1); }});
    cs.push_back({"glu of one long row", "glu", {{"dim", 1}}, {{"x", aitest::seeded({1, 8, 9001}, 45)}},
                  [](const auto& v) { return ai::glu(in(v, "x"), 1); }});
    // Reflection does not repeat the edge sample: 3 values before a row 0, 1, 2, 3... read 3, 2,
    // 1, and the 10 samples become 3 + 10 + 4 = 17.
    cs.push_back({"reflect pad 1-D", "pad", {{"pads", {3, 4}}, {"mode", "reflect"}}, {{"x", aitest::seeded({2, 3, 10}, 39)}},
                  [](const auto& v) { return ai::pad(in(v, "x"), {3, 4}, ai::Relleno::Reflejo); }});
    cs.push_back({"reflect pad 2-D", "pad", {{"pads", {1, 2, 3, 1}}, {"mode", "reflect"}}, {{"x", aitest::seeded({1, 2, 6, 7}, 40)}},
                  [](const auto& v) { return ai::pad(in(v, "x"), {1, 2, 3, 1}, ai::Relleno::Reflejo); }});
    cs.push_back({"constant pad", "pad", {{"pads", {0, 5}}, {"mode", "constant"}, {"value", 0.5}},
                  {{"x", aitest::seeded({2, 3, 4}, 41)}},
                  [](const auto& v) { return ai::pad(in(v, "x"), {0, 5}, ai::Relleno::Constante, 0.5f); }});
    cs.push_back({"replicate pad", "pad", {{"pads", {2, 3}}, {"mode", "replicate"}}, {{"x", aitest::seeded({2, 3, 4}, 42)}},
                  [](const auto& v) { return ai::pad(in(v, "x"), {2, 3}, ai::Relleno::Replica); }});
    cs.push_back({"rotary", "rotary", {{"base", 10000.0}, {"offset", 3}}, {{"x", aitest::seeded({2, 3, 12, 8}, 43)}},
                  [](const auto& v) { return ai::rotary(in(v, "x"), 10000.0f, 3); }});
    // Each size differs where it may: 30 queries against 25 keys, and values 6 wide against keys 8
    // wide. The result must be {2, 2, 30, 6}, so a mix-up of the two lengths or widths shows in
    // the shape.
    cs.push_back({"attention", "attention", ordered_json::object(),
                  {{"q", aitest::seeded({2, 2, 30, 8}, 44)}, {"k", aitest::seeded({2, 2, 25, 8}, 45)},
                   {"v", aitest::seeded({2, 2, 25, 6}, 46)}},
                  [](const auto& v) { return ai::attention(in(v, "q"), in(v, "k"), in(v, "v")); }});
    cs.push_back({"stft", "stft", {{"n_fft", 256}, {"hop", 64}},
                  {{"x", aitest::seeded({2, 1000}, 47)}, {"window", hann(256)}},
                  [](const auto& v) { return ai::stft(in(v, "x"), 256, 64, in(v, "window")); }});
    {
        // The spectrum comes from the engine's own forward transform, which the case above
        // compares separately. Both sides invert this same tensor, so an error in making it would
        // not count against the inverse. The length is given because 1000 is no multiple of the
        // hop and cannot be told from the number of frames.
        const Tensor espectro = ai::stft(aitest::seeded({2, 1000}, 48), 256, 64, hann(256));
        cs.push_back({"istft", "istft", {{"n_fft", 256}, {"hop", 64}, {"length", 1000}}, {{"x", espectro}, {"window", hann(256)}},
                      [](const auto& v) { return ai::istft(in(v, "x"), 256, 64, in(v, "window"), 1000); }});
    }
    return cs;
}

// Uses the same interpreter path as the comparison itself, so the answer holds for the run that
// follows. A missing interpreter also gives a non-zero status and reads as no torch.
bool torch_available() {
    return std::system("/usr/bin/python3 -c 'import torch' >/dev/null 2>&1") == 0;
}

}  // namespace

// All inputs are written first, one Python process then answers every case, and the engine runs
// last. Inputs and outputs are matched by the case's index in the file names, so `cs` must keep
// its order between the two loops.
TEST(MotorTorchE2E, EveryLayerMatchesTorchWithinOneHundredThousandthOfThePeak) {
    if (!torch_available()) GTEST_SKIP() << "python3-torch is not installed";
    // The process number in the name keeps test runs at the same time from writing over each
    // other's files.
    const fs::path dir = fs::temp_directory_path() / ("bv_ai_motor_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const auto cs = cases();
    std::string cmd = "/usr/bin/python3 '" BV_SOURCE_DIR "/tests/ai/torch_oracle.py'";
    for (size_t i = 0; i < cs.size(); ++i) {
        const fs::path a = dir / (std::to_string(i) + "_in.safetensors"), b = dir / (std::to_string(i) + "_out.safetensors");
        // The operation and its settings travel in the same file as the tensors, so the command
        // line needs only one pair of paths per case.
        aitest::write_tensors(a, cs[i].inputs, {{"op", cs[i].op}, {"params", cs[i].params.dump()}});
        cmd += " '" + a.string() + "' '" + b.string() + "'";
    }
    // Nothing can be compared without the outputs, so a failure of the script ends the test here
    // and prints the command to repeat by hand.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    ai::fijar_hilos(2);
    for (size_t i = 0; i < cs.size(); ++i) {
        SCOPED_TRACE(cs[i].name);
        const ai::Pesos ref = ai::_safetensors(dir / (std::to_string(i) + "_out.safetensors"));
        ASSERT_EQ(ref.size(), 1u);
        const Tensor want = ai::a_tensor(ref[0].second);
        const Tensor got = cs[i].ours(cs[i].inputs);
        // The loop below indexes `got` by the size of `want`, so a difference in shape has to stop
        // the test before it.
        ASSERT_EQ(got.shape, want.shape);
        float peak = 0, err = 0;
        for (size_t j = 0; j < want.data.size(); ++j) {
            peak = std::max(peak, std::abs(want.data[j]));
            err = std::max(err, std::abs(want.data[j] - got.data[j]));
        }
        // The bound is relative to the largest value of the whole output, not to each element:
        // with a peak of 3 every element may be off by 3e-5, also those near zero, where
        // cancellation makes a relative bound on each one too strict.
        EXPECT_LE(err, 1e-5f * peak) << "peak " << peak;
    }
    fs::remove_all(dir);
}

TEST(Motor, TwoRunsAtOneThreadCountAgreeBitForBit) {
    // The count stays set in the engine after the test ends, so the tests that depend on one set
    // it themselves.
    ai::fijar_hilos(3);
    const Tensor x = aitest::seeded({2, 8, 300}, 50), w = aitest::seeded({16, 8, 8}, 51), b = aitest::seeded({16}, 52);
    const Tensor wt = aitest::seeded({16, 8, 8}, 53);
    // Feeds each layer's output to the next, so a difference anywhere reaches the end. The shapes
    // go from {2, 8, 300} to {2, 16, 75}, back to {2, 8, 300} through the transposed convolution,
    // then {2, 300, 8} for attention and {2, 300, 5} after the linear layer. Empty braces stand
    // for a missing bias, gamma or beta.
    auto chain = [&] {
        Tensor y = ai::conv(x, w, b, {{4}, {2}, {}, {}, 1});
        y = ai::group_norm(ai::gelu(std::move(y)), 4, {}, {});
        y = ai::conv_transpose(y, wt, {}, {{4}, {2}, {}, {}, 1});
        Tensor q = ai::transpose(y, 1, 2);
        Tensor a = ai::attention(q, q, q);
        return ai::layer_norm(ai::linear(a, aitest::seeded({5, 8}, 54), {}), {}, {});
    };
    const Tensor r1 = chain(), r2 = chain();
    EXPECT_EQ(r1.shape, r2.shape);
    // An exact comparison of the values with no tolerance, since a change in the order of the
    // additions would show only in the last bits.
    EXPECT_TRUE(r1.data == r2.data);
}

TEST(Motor, WideConvolutionsAgreeBitForBitBetweenRunsAndIntoAKeptOutput) {
    ai::fijar_hilos(3);
    const Tensor x = aitest::seeded({2, 16, 12, 10}, 90), w = aitest::seeded({32, 16, 3, 3}, 91, 0.3f);
    const Tensor b = aitest::seeded({32}, 92), x1 = aitest::seeded({1, 16, 90}, 93), w1 = aitest::seeded({32, 16, 8}, 94);
    // `same` keeps height and width under a 3x3 kernel, (12 + 2 - 3) / 1 + 1 = 12; `strided` turns
    // 90 samples into (90 + 4 - 8) / 4 + 1 = 22.
    const ai::Conv same{{1}, {1}, {}, {}, 1}, strided{{4}, {2}, {}, {}, 1};
    const Tensor a = ai::conv(x, w, b, same), s = ai::conv(x1, w1, {}, strided);
    EXPECT_TRUE(ai::conv(x, w, b, same).data == a.data);
    EXPECT_TRUE(ai::conv(x1, w1, {}, strided).data == s.data);
    // A kept output of another shape, then of the same size, takes the result whole.
    Tensor y({3, 7}, 5.0f);
    ai::conv(x, w, b, same, y);
    EXPECT_EQ(y.shape, a.shape);
    EXPECT_TRUE(y.data == a.data);
    // Here `y` shrinks from the 7680 values of {2, 32, 12, 10} to the 704 of {1, 32, 22}, so its
    // size has to follow the result as well as its shape.
    ai::conv(x1, w1, {}, strided, y);
    EXPECT_EQ(y.shape, s.shape);
    EXPECT_TRUE(y.data == s.data);
    Tensor t;
    ai::conv_transpose(s, aitest::seeded({32, 16, 8}, 95), {}, strided, t);
    EXPECT_TRUE(t.data == ai::conv_transpose(s, aitest::seeded({32, 16, 8}, 95), {}, strided).data);
    // Input and output may not be the same tensor: each output element draws on several inputs,
    // and writing in place would destroy values still to be read. The copy leaves `x` as it was.
    Tensor alias = x;
    EXPECT_THROW(ai::conv(alias, w, b, same, alias), std::invalid_argument);
}

TEST(Motor, ReluTakenAsTheOutputIsWrittenEqualsAPassOfItsOwn) {
    // One case per way a convolution runs: the plain layout, Winograd, the one-column row kernel,
    // the blocked 1-D layout and a transposed one.
    struct Caso {
        const char* nombre;
        std::vector<int64_t> x, w;
        ai::Conv p;
        bool transpuesta;
    };
    const std::vector<Caso> casos{
        {"plain 1->16 3x3", {2, 1, 9, 7}, {16, 1, 3, 3}, {{1}, {1}, {}, {}, 1}, false},
        {"winograd 16->16 3x3", {2, 16, 12, 10}, {16, 16, 3, 3}, {{1}, {1}, {}, {}, 1}, false},
        {"row kernel (8,1)", {1, 16, 36, 5}, {16, 16, 8, 1}, {{4, 1}, {2, 0}, {}, {}, 1}, false},
        {"1-d strided", {1, 16, 70}, {32, 16, 8}, {{4}, {2}, {}, {}, 1}, false},
        {"transposed 1-d", {1, 16, 20}, {16, 8, 8}, {{4}, {0}, {}, {}, 1}, true},
    };
    ai::fijar_hilos(2);
    uint32_t semilla = 300;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nombre);
        const Tensor x = aitest::seeded(c.x, semilla++), w = aitest::seeded(c.w, semilla++, 0.3f);
        // Enough without the group count used in `conv_case`, because every case here has one
        // group.
        const int64_t O = c.transpuesta ? c.w[1] : c.w[0];
        const Tensor b = aitest::seeded({O}, semilla++);
        // Differs from `c.p` in the flag alone, so the two results below can part only through the
        // way the ReLU is applied.
        ai::Conv con = c.p;
        con.relu = true;
        const Tensor junto = c.transpuesta ? ai::conv_transpose(x, w, b, con) : ai::conv(x, w, b, con);
        const Tensor aparte = ai::relu(c.transpuesta ? ai::conv_transpose(x, w, b, c.p) : ai::conv(x, w, b, c.p));
        ASSERT_EQ(junto.shape, aparte.shape);
        EXPECT_TRUE(junto.data == aparte.data);
        // Guards the test's meaning: had no output been negative, both sides would agree even if
        // the flag did nothing. A minimum at zero shows that the ReLU had something to cut.
        EXPECT_LT(*std::min_element(aparte.data.begin(), aparte.data.end()), 1e-30f);  // some were cut
    }
}

TEST(Motor, OneColumnKernelsGiveTheSameBitsAtAnyThreadCountAndIntoAKeptOutput) {
    // Every output element is summed in one order whatever the number of threads, also on a deep
    // layer of few rows whose padded rows have fewer taps (work split unevenly among the tasks).
    const ai::Conv p{{4, 1}, {2, 0}, {}, {}, 1};
    {
        // The 3 output rows start at input rows -2, 2 and 6, so 6, 8 and 7 of their 8 taps fall
        // inside the 13 rows. At 128 channels * 8 taps the layer is the deepest the row kernel
        // takes.
        const Tensor x = aitest::seeded({1, 128, 13, 101}, 133), w = aitest::seeded({24, 128, 8, 1}, 134, 0.1f);
        // The result on one thread is the reference; the other counts are held to it bit for bit,
        // so any split that changes the order of a sum fails.
        ai::fijar_hilos(1);
        const Tensor one = ai::conv(x, w, {}, p);
        ASSERT_EQ(one.shape, (std::vector<int64_t>{1, 24, 3, 101}));
        for (int n : {2, 3, 4, 5}) {
            ai::fijar_hilos(n);
            EXPECT_TRUE(ai::conv(x, w, {}, p).data == one.data) << n << " threads, 128 channels";
        }
    }
    const Tensor x = aitest::seeded({2, 24, 70, 61}, 130), w = aitest::seeded({20, 24, 8, 1}, 131, 0.3f);
    const Tensor b = aitest::seeded({20}, 132);
    ai::fijar_hilos(1);
    const Tensor one = ai::conv(x, w, b, p);
    ASSERT_EQ(one.shape, (std::vector<int64_t>{2, 20, 17, 61}));
    for (int n : {2, 3, 5}) {
        ai::fijar_hilos(n);
        EXPECT_TRUE(ai::conv(x, w, b, p).data == one.data) << n << " threads";
    }
    // Filled with 7 so that an element the convolution left unwritten, or added to instead of
    // setting, would show.
    Tensor y({4, 4, 4}, 7.0f);
    ai::conv(x, w, b, p, y);
    EXPECT_EQ(y.shape, one.shape);
    EXPECT_TRUE(y.data == one.data);
    // The same number of elements under another shape: reused whole, nothing of the old values left.
    y = Tensor({one.numel()}, 7.0f);
    ai::conv(x, w, b, p, y);
    EXPECT_EQ(y.shape, one.shape);
    EXPECT_TRUE(y.data == one.data);
}

TEST(Motor, NormalisationsOfLongGroupsGiveTheSameBitsAtAnyThreadCount) {
    // A group's sums are taken in pieces shared by the threads and added in one fixed order.
    const Tensor x = aitest::seeded({2, 6, 20011}, 160, 3.0f), g = aitest::seeded({6}, 161), b = aitest::seeded({6}, 162);
    ai::fijar_hilos(1);
    // With 2 groups each sum runs over 3 * 20011 values, with 1 over all 6 * 20011 of a sample, so
    // the pieces do not fall in the same places in the two calls.
    const Tensor una = ai::group_norm(x, 2, g, b), uno_solo = ai::group_norm(x, 1, g, b);
    std::vector<double> media, cuadrados;
    // Reads the tensor as 12 runs of 20011 values, one for each of the 2 * 6 channels, and gives
    // each run's mean and its sum of squared deviations from that mean, not divided by the length.
    // 20011 is no multiple of 2, 3 or 5.
    ai::medias_y_cuadrados(x.ptr(), 12, 20011, media, cuadrados);
    for (int n : {2, 3, 5}) {
        ai::fijar_hilos(n);
        EXPECT_TRUE(ai::group_norm(x, 2, g, b).data == una.data) << n << " threads";
        EXPECT_TRUE(ai::group_norm(x, 1, g, b).data == uno_solo.data) << n << " threads";
        std::vector<double> m2, q2;
        ai::medias_y_cuadrados(x.ptr(), 12, 20011, m2, q2);
        EXPECT_EQ(m2, media) << n << " threads";
        EXPECT_EQ(q2, cuadrados) << n << " threads";
    }
    // The sums against a plain pass in long double over each run.
    for (int64_t r = 0; r < 12; ++r) {
        long double s = 0, q = 0;
        for (int64_t i = 0; i < 20011; ++i) s += x.data[static_cast<size_t>(r * 20011 + i)];
        const long double mu = s / 20011;
        for (int64_t i = 0; i < 20011; ++i) q += (x.data[static_cast<size_t>(r * 20011 + i)] - mu) * (x.data[static_cast<size_t>(r * 20011 + i)] - mu);
        // The mean lies near zero, so it gets an absolute bound; the sum of squares grows with the
        // length of the run and gets one relative to its size. Agreement between thread counts
        // alone would not notice a sum that is wrong on all of them.
        EXPECT_NEAR(media[static_cast<size_t>(r)], static_cast<double>(mu), 1e-12) << r;
        EXPECT_NEAR(cuadrados[static_cast<size_t>(r)], static_cast<double>(q), 1e-9 * static_cast<double>(q)) << r;
    }
}

TEST(Motor, StridedOneDimensionalLayersGiveTheSameBitsAtAnyThreadCount) {
    // Channels are summed in runs whose partial sums wait in the output: the same order of additions
    // on any number of threads, with a bias and a ReLU taken as the output is written.
    const Tensor x = aitest::seeded({2, 40, 1203}, 150), w = aitest::seeded({20, 40, 8}, 151, 0.2f);
    const Tensor b = aitest::seeded({20}, 152);
    ai::Conv p{{4}, {2}, {}, {}, 1};
    p.relu = true;
    ai::fijar_hilos(1);
    const Tensor one = ai::conv(x, w, b, p);
    ASSERT_EQ(one.shape, (std::vector<int64_t>{2, 20, 300}));
    for (int n : {2, 3, 5}) {
        ai::fijar_hilos(n);
        EXPECT_TRUE(ai::conv(x, w, b, p).data == one.data) << n << " threads";
    }
    // The engine is still on 5 threads here while `one` was computed on 1, so the check below
    // spans both the flag and the thread count.
    p.relu = false;
    const Tensor lineal = ai::conv(x, w, b, p);
    // ASSERT stops at the first element that differs, so a broken layer does not print up to 12000
    // failures.
    for (size_t i = 0; i < one.data.size(); ++i) ASSERT_EQ(one.data[i], std::max(0.0f, lineal.data[i])) << i;
}

TEST(Motor, WeightsChangedInPlaceAreNotTakenFromTheKeptTransform) {
    // Transformed weights are kept by address between calls; new values at the same address count.
    ai::fijar_hilos(2);
    const Tensor x = aitest::seeded({1, 16, 8, 8}, 96);
    // 16 channels and a 3x3 kernel at stride 1 send this layer through Winograd, where the weights
    // are transformed before use.
    Tensor w = aitest::seeded({16, 16, 3, 3}, 97, 0.3f);
    const ai::Conv same{{1}, {1}, {}, {}, 1};
    const Tensor first = ai::conv(x, w, {}, same);
    const float* where = w.ptr();
    // Element 100 is output 0, input channel 11, tap (0, 1), since 100 = 11 * 9 + 1. Changing an
    // element does not move the storage, and the next check makes sure of it: at a new address the
    // test would prove nothing.
    w.data[100] += 1.0f;
    ASSERT_EQ(w.ptr(), where);
    // Same values at another address, which gives the right answer without relying on what was
    // kept for `w`.
    const Tensor copy = w;
    const Tensor again = ai::conv(x, w, {}, same), fresh = ai::conv(x, copy, {}, same);
    // Without this the test could pass with both results stale or with a change that has no effect
    // on the output.
    EXPECT_FALSE(again.data == first.data);
    EXPECT_TRUE(again.data == fresh.data);
    ai::liberar_reservas();
    EXPECT_TRUE(ai::conv(x, w, {}, same).data == fresh.data);
}

TEST(Motor, ShapesThatDoNotFitAreRefused) {
    const Tensor x = aitest::seeded({1, 4, 10}, 60);
    // In order: weights for 3 input channels against 4, a kernel of 11 on 10 samples without
    // padding, and 4 channels that do not divide into 3 groups.
    EXPECT_THROW(ai::conv(x, aitest::seeded({2, 3, 3}, 61), {}), std::invalid_argument);
    EXPECT_THROW(ai::conv(x, aitest::seeded({2, 4, 11}, 61), {}), std::invalid_argument);
    EXPECT_THROW(ai::conv(x, aitest::seeded({3, 2, 3}, 61), {}, {{}, {}, {}, {}, 3}), std::invalid_argument);
    EXPECT_THROW(ai::matmul(aitest::seeded({3, 4}, 62), aitest::seeded({5, 2}, 63)), std::invalid_argument);
    // Reflecting 10 samples needs 11, because the edge itself is not repeated; 9 is the most this
    // length allows.
    EXPECT_THROW(ai::pad(x, {10, 0}, ai::Relleno::Reflejo), std::invalid_argument);
    // Both axes are odd, so neither can be split into halves.
    EXPECT_THROW(ai::glu(aitest::seeded({3, 5}, 64)), std::invalid_argument);
    EXPECT_THROW(ai::istft(ai::Tensor({129, 3, 2}), 256, 64, ai::Tensor({256}), 100), std::invalid_argument);
}

// The thread count follows the CPU affinity and OMP_NUM_THREADS, not only the processor count.
TEST(Motor, ThreadCountHonoursAffinityAndOmpNumThreads) {
    struct Caso {
        int afinidad, procesadores;
        const char* omp;
        int hilos;
    };
    // Affinity 0 means unknown and falls back to the processor count, and with neither known the
    // answer is 4. OMP_NUM_THREADS can lower the count but not raise it: 8 asked with an affinity
    // of 2 stays 2. Of a list the first entry counts, blanks around it ignored, so " 6 ,2" gives
    // 6; zero, negative numbers and text are passed over.
    for (const Caso& c : {Caso{0, 16, "", 16}, Caso{0, 0, "", 4}, Caso{3, 16, "", 3}, Caso{8, 16, "2", 2},
                          Caso{2, 16, "8", 2}, Caso{8, 16, " 6 ,2", 6}, Caso{8, 16, "0", 8}, Caso{8, 16, "abc", 8},
                          Caso{8, 16, "-3", 8}, Caso{1, 1, "", 1}})
        EXPECT_EQ(ai::hilos_disponibles(c.afinidad, c.procesadores, c.omp), c.hilos)
            << c.afinidad << " " << c.procesadores << " '" << c.omp << "'";
    cpu_set_t set;
    CPU_ZERO(&set);
    // The expected count is read from the system, so the test holds on any machine and also when
    // it is started on a restricted set of processors.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    aitest::EnvVar omp("OMP_NUM_THREADS", std::nullopt);
    EXPECT_EQ(ai::hilos_disponibles(), CPU_COUNT(&set));
    aitest::EnvVar uno("OMP_NUM_THREADS", "1");
    EXPECT_EQ(ai::hilos_disponibles(), 1);
}
