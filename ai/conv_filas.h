// A direct kernel for 2-D convolutions whose kernel is one column wide (kernels like (8,1)): every
// output row is a sum of whole input rows scaled per channel, read in place in torch's NCHW layout.
// Strided 1-D convolutions run on it too, their input dealt into rows by phase of the stride.
#pragma once
#include <cstdint>

namespace ai {

// Shape of a convolution the row kernel takes: x [N, C, H, W], weights [O, C, KH, KW], groups 1,
// W-stride 1, no W padding (output width W - KW + 1); stride, padding and dilation along H.
struct ConvFilas {
    int64_t N, C, H, W, O, KH, HO;
    int64_t stride = 1, pad = 0, dil = 1;
    int64_t KW = 1;
};

// True when this processor runs the kernel (AVX-512) and the environment does not turn it off
// (BRISVANE_IA_SIN_FILAS set, or DNNL_MAX_CPU_ISA naming an instruction set below AVX-512).
// Read once.
bool filas_disponible();

// y [N, O, HO, WO] = b + sum over (c, kh, kw) of w[o, c, kh, kw] * x[n, c, ho*stride + kh*dil - pad,
// kw:kw + WO], rows outside x counting as zeros; b may be null. Uses the engine's threads; every
// output element is summed in one fixed order (bias, then c, kh, kw), so results do not depend on
// the thread count.
// Call only when filas_disponible().
void conv_filas(const ConvFilas& s, const float* x, const float* w, const float* b, float* y);

// A 1-D convolution of stride S >= 2 as the row kernel runs it: x [N, C, L], weights [O, C, K],
// groups 1, no dilation, padding P on both ends, output [N, O, LO]. Each tile of the output has its
// input dealt into one row per phase of the stride (tap k of output l reads phase k % S at column
// l + k / S), held in the cache while every tile of output channels reads it. Summed in one fixed
// order (bias, then c, k % S, k / S) at any thread count. Call only when filas_disponible().
struct ConvFilas1d {
    int64_t N, C, L, O, K, S, P, LO;
};
void conv_filas_1d(const ConvFilas1d& s, const float* x, const float* w, const float* b, float* y);

// Frees the calling thread's packed weights, kept between calls.
void liberar_filas();

}  // namespace ai
