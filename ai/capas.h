// The AI engine's light layers as plain loops: activations, normalisations, padding, rotary
// embedding, attention and the centred STFT pair, with PyTorch's semantics and shapes.
#pragma once
#include <cstdint>
#include <vector>

#include "ai/tensor.h"

namespace ai {

Tensor relu(Tensor x);
Tensor sigmoid(Tensor x);
Tensor gelu(Tensor x);  // exact form: x * (1 + erf(x / sqrt 2)) / 2
// a += b, element by element (a residual connection); the shapes must be equal.
void sumar(Tensor& a, const Tensor& b);
// torch.nn.functional.glu: first half times the sigmoid of the second half along `dim`.
Tensor glu(const Tensor& x, int dim = -1);

// x [N, C, ...]: statistics per sample over each group of C/groups channels; gamma, beta [C] or empty.
Tensor group_norm(const Tensor& x, int64_t groups, const Tensor& gamma, const Tensor& beta, float eps = 1e-5f);
// Mean and sum of squared deviations from it of each of `grupos` consecutive runs of m values of x,
// the runs cut in pieces shared by the threads (the same sums whatever their number).
void medias_y_cuadrados(const float* x, int64_t grupos, int64_t m, std::vector<double>& media,
                        std::vector<double>& cuadrados);
// Over the last dimension; gamma, beta [D] or empty.
Tensor layer_norm(const Tensor& x, const Tensor& gamma, const Tensor& beta, float eps = 1e-5f);
// x / sqrt(mean(x^2) + eps) * weight over the last dimension; weight [D] or empty.
Tensor rms_norm(const Tensor& x, const Tensor& weight, float eps = 1e-6f);

enum class Relleno { Constante, Reflejo, Replica };
// torch.nn.functional.pad over the trailing dimensions: pads = {left, right} of the last dimension,
// then {left, right} of the one before, ... Reflection needs each pad smaller than its dimension.
Tensor pad(const Tensor& x, const std::vector<int64_t>& pads, Relleno modo = Relleno::Constante, float valor = 0.0f);

// Swaps two dimensions (a copy in the new order).
Tensor transpose(const Tensor& x, int d0, int d1);

// Rotary position embedding on x [..., T, D] (D even), pairs (2i, 2i+1) rotated by the angle
// (offset + t) * base^(-2i/D).
Tensor rotary(const Tensor& x, float base = 10000.0f, int64_t offset = 0);
// softmax(q k^T * scale) v for q [..., Tq, D], k [..., Tk, D], v [..., Tk, Dv]; scale 0 means 1/sqrt(D).
Tensor attention(const Tensor& q, const Tensor& k, const Tensor& v, float scale = 0.0f);

// torch.stft(x, n_fft, hop, window=window, center=True, pad_mode="reflect", return_complex=True) viewed
// as real: x [T] or [B, T] -> [(B,) n_fft/2 + 1, frames, 2]. window [n_fft] or empty (rectangular).
Tensor stft(const Tensor& x, int64_t n_fft, int64_t hop, const Tensor& window);
// torch.istft(espectro, n_fft, hop, window=window, center=True, length=length) on espectro [(B,) F, frames, 2];
// throws std::invalid_argument where the window's overlap leaves a sample without weight.
Tensor istft(const Tensor& espectro, int64_t n_fft, int64_t hop, const Tensor& window, int64_t length);

}  // namespace ai
