// The AI engine's heavy layers over oneDNN (float32, CPU): convolutions, transposed convolutions,
// matrix products, softmax, pooling and batch normalisation, with PyTorch's shapes and arguments.
// Written against oneDNN 2.x: its operation descriptors (convolution_forward::desc and the like) are
// gone from oneDNN 3, so the build refuses any other major version.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "ai/tensor.h"

namespace ai {

// Threads the engine's layers use from the calling thread on (OpenMP); results are the same bit for
// bit between runs at one thread count.
void fijar_hilos(int n);
int hilos();
// The threads a model should use: the processors this process may run on (its CPU affinity; the
// processor count, or 4 when unknown), no more than OMP_NUM_THREADS when that names a positive
// count (its first entry). At least 1.
int hilos_disponibles();
// The same rule over given values: the affinity count (0 unknown), the processor count (0 unknown)
// and OMP_NUM_THREADS's text (empty when unset).
int hilos_disponibles(int afinidad, int procesadores, std::string_view omp);

// The engine keeps, between calls, each calling thread's scratch buffers (the largest a layer needed,
// e.g. about 200 MB for CNN10 at batch 32) and the transformed weights of its 3x3 convolutions and
// of its linear layers over many rows (at most 512 MB together). This frees the calling thread's buffers and every kept transform; later calls simply
// make them again.
void liberar_reservas();

struct Conv {
    std::vector<int64_t> stride, padding, dilation, output_padding;  // one value per spatial axis, or one for all
    int64_t groups = 1;
    bool relu = false;  // max(0, y) taken as the output is written, not in a pass of its own
};

// x [N, C, L] or [N, C, H, W]; w [O, C/groups, K...] as torch.nn.ConvNd; b [O] or empty.
// Throws std::invalid_argument on shapes that do not fit together.
Tensor conv(const Tensor& x, const Tensor& w, const Tensor& b, const Conv& p = {});
// x [N, C, L] or [N, C, H, W]; w [C, O/groups, K...] as torch.nn.ConvTransposeNd; b [O] or empty.
Tensor conv_transpose(const Tensor& x, const Tensor& w, const Tensor& b, const Conv& p = {});
// The same into `y` (any previous shape), whose storage is reused when it already holds as many
// elements: a network that keeps each layer's output between calls skips the allocation and the
// page faults of a fresh buffer. y must not be x, w or b (std::invalid_argument).
void conv(const Tensor& x, const Tensor& w, const Tensor& b, const Conv& p, Tensor& y);
void conv_transpose(const Tensor& x, const Tensor& w, const Tensor& b, const Conv& p, Tensor& y);

// a [..., M, K] x b [..., K, N] -> [..., M, N]; the leading dimensions of b are the same as a's or
// absent (b then serves every batch). Throws std::invalid_argument on mismatched shapes.
Tensor matmul(const Tensor& a, const Tensor& b);
// a [..., M, K] times b [..., N, K] transposed, times `scale` -> [..., M, N]: b is read where it lies
// (no transposed copy) and the scale applied as the products are written. b's leading dimensions are
// a's or absent, as in matmul.
Tensor matmul_t(const Tensor& a, const Tensor& b, float scale = 1.0f);
// torch.nn.functional.linear: x [..., I], w [O, I], b [O] or empty -> [..., O].
Tensor linear(const Tensor& x, const Tensor& w, const Tensor& b);
// Softmax along `axis` (negative counts from the end).
Tensor softmax(const Tensor& x, int axis = -1);
// The same in place (attention's score matrices are large).
void softmax_en_sitio(Tensor& x, int axis = -1);

enum class Pool { Avg, Max };
// x [N, C, H, W]; torch's avg_pool2d (count_include_pad) or max_pool2d.
Tensor pool2d(const Tensor& x, Pool kind, std::vector<int64_t> kernel, std::vector<int64_t> stride = {},
              std::vector<int64_t> padding = {0});
// x [N, C, ...] in evaluation mode: (x - mean) / sqrt(var + eps) * gamma + beta per channel.
Tensor batch_norm(const Tensor& x, const Tensor& mean, const Tensor& var, const Tensor& gamma, const Tensor& beta,
                  float eps = 1e-5f);

}  // namespace ai
