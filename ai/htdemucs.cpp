/*
 * Separates a mixture into sources with HTDemucs, a network with one branch on the spectrogram and
 * one on the waveform that exchange information in a transformer. Settings and weights come from a
 * model folder; one routine walks the architecture and asks a callback for tensors by name and
 * shape, which serves both for loading weights and for listing parameters. Applying the model
 * recurses from random shifts to overlapping segments to single chunks, and a chunk then goes
 * through the forward pass. That pass keeps skip tensors, time lengths and normalisation
 * statistics on the way down and uses them in reverse order on the way up.
 */
#include "ai/htdemucs.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

#include "ai/capas.h"
#include "ai/motor.h"

namespace ai {

namespace {

using Forma = std::vector<int64_t>;
using Tomar = std::function<Tensor(const std::string&, const Forma&)>;

// Puts the offending settings key in the message. Used while reading the settings and, for a head
// count that does not divide the width, while building the layers.
[[noreturn]] void no_admitida(const std::string& clave) {
    throw std::runtime_error("configuración de HTDemucs no admitida: " + clave);
}

// ---- tensor helpers ---------------------------------------------------------------------------

// A copy of x with its dimensions in the order `orden`.
Tensor permutar(const Tensor& x, const std::vector<int>& orden) {
    const int d = x.dim();
    // Strides count elements between neighbours along an axis: shape [2, 3, 4] has strides [12, 4,
    // 1].
    std::vector<int64_t> forma(d), paso_x(d), paso_y(d);
    int64_t p = 1;
    for (int i = d - 1; i >= 0; --i) {
        paso_x[i] = p;
        p *= x.shape[i];
    }
    for (int i = 0; i < d; ++i) forma[i] = x.shape[orden[i]];
    Tensor y = Tensor::sin_iniciar(forma);
    p = 1;
    for (int i = d - 1; i >= 0; --i) {
        paso_y[i] = p;
        p *= forma[i];
    }
    const int64_t n = y.numel();
    const int64_t ultimo = d ? forma[d - 1] : 1, paso_ultimo = d ? paso_x[orden[d - 1]] : 1;
#pragma omp parallel for schedule(static)
    // A row of y along its last axis finds its source from its own number alone, so rows can be
    // filled in parallel.
    for (int64_t fila = 0; fila < n / std::max<int64_t>(ultimo, 1); ++fila) {
        int64_t resto = fila * ultimo, src = 0;
        // Splits the flat position in y into coordinates and sums the matching strides of x. With
        // x [2, 3, 4] and order {2, 0, 1}, y is [4, 2, 3]; row 5 starts at 15, which is (2, 1, 0),
        // so src = 2 * 1 + 1 * 12 = 14, element [1, 0, 2] of x.
        for (int i = 0; i < d - 1; ++i) {
            const int64_t idx = resto / paso_y[i];
            resto %= paso_y[i];
            src += idx * paso_x[orden[i]];
        }
        float* o = y.ptr() + fila * ultimo;
        const float* a = x.ptr() + src;
        for (int64_t j = 0; j < ultimo; ++j) o[j] = a[j * paso_ultimo];
    }
    return y;
}

// x[..., ini : ini + n, ...] along `dim` (a copy).
Tensor recortar(const Tensor& x, int dim, int64_t ini, int64_t n) {
    // Treats x as outer blocks of L slices with inner values per slice. Cutting dimension 2 of [2,
    // 3, 10, 4] means 6 blocks with slices of 4 values. The range is not checked, so ini + n must
    // stay within L.
    int64_t outer = 1, inner = 1;
    for (int i = 0; i < dim; ++i) outer *= x.shape[i];
    for (int i = dim + 1; i < x.dim(); ++i) inner *= x.shape[i];
    const int64_t L = x.shape[dim];
    Forma s = x.shape;
    s[dim] = n;
    Tensor y = Tensor::sin_iniciar(s);
#pragma omp parallel for schedule(static)
    for (int64_t o = 0; o < outer; ++o)
        std::copy_n(x.ptr() + (o * L + ini) * inner, n * inner, y.ptr() + o * n * inner);
    return y;
}

// Per channel (dimension 1) scale of x [N, C, ...].
void escalar_canales(Tensor& x, const Tensor& s) {
    const int64_t N = x.shape[0], C = x.shape[1], S = x.numel() / std::max<int64_t>(N * C, 1);
#pragma omp parallel for schedule(static)
    for (int64_t nc = 0; nc < N * C; ++nc) {
        float* p = x.ptr() + nc * S;
        // nc runs over batch and channel together; the remainder picks the channel, so batch items
        // share the same C scales.
        const float g = s.data[nc % C];
        for (int64_t i = 0; i < S; ++i) p[i] *= g;
    }
}

// Mean and sample deviation (divisor n - 1) of each batch item over all its other dimensions.
void media_desv(const Tensor& x, std::vector<float>& media, std::vector<float>& desv) {
    const int64_t B = x.shape[0], m = x.numel() / B;
    std::vector<double> mu, q;
    medias_y_cuadrados(x.ptr(), B, m, mu, q);
    media.assign(B, 0.0f);
    desv.assign(B, 0.0f);
    for (int64_t b = 0; b < B; ++b) {
        media[b] = static_cast<float>(mu[b]);
        // q is used as a sum of squared deviations. The lower bound of 1 on the divisor gives a
        // one-value item a deviation of 0 instead of 0 / 0.
        desv[b] = static_cast<float>(std::sqrt(q[b] / static_cast<double>(std::max<int64_t>(m - 1, 1))));
    }
}

// Periodic Hann window: dividing by n rather than n - 1 gives 0, 0.5, 1, 0.5 for n = 4. The
// squares of this form add up to a constant at a hop of n / 4, the hop used by forward's stft and
// istft.
Tensor ventana_hann(int64_t n) {
    Tensor w({n});
    for (int64_t i = 0; i < n; ++i)
        w.data[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n)));
    return w;
}

// ---- layers -----------------------------------------------------------------------------------

struct Norma {
    // Weight and bias stay empty when activa is false, and the functions that apply a norm then
    // hand their input back unchanged.
    Tensor w, b;
    bool activa = false;
};

// Stack of residual blocks with growing dilation. Within a block, w0 and b0 feed norm g0 and be0,
// then w1 and b1 feed norm g1 and be1, and escala weights the result per channel.
struct DConvW {
    struct Capa {
        Tensor w0, b0, g0, be0, w1, b1, g1, be1, escala;
        int64_t dil = 1;
    };
    std::vector<Capa> capas;
};

// In an encoder n1 follows the strided convolution and n2 follows the rewrite convolution, whose
// weights are rw and rb.
struct EncW {
    Tensor w, b;
    Norma n1, n2;
    bool rewrite = false, dconv = false, freq = true;
    Tensor rw, rb;
    DConvW d;
};

// The decoder runs in the opposite order, so here n1 belongs to the rewrite convolution and n2 to
// the transposed one. last marks the outermost layer, which skips the final activation.
struct DecW {
    Tensor w, b;
    Norma n1, n2;
    bool rewrite = false, dconv = false, freq = true, last = false;
    Tensor rw, rb;
    DConvW d;
};

struct AtencionW {
    Tensor wq, wk, wv, bq, bk, bv, wo, bo;
};

// The roles of the norms depend on cruzada. Self-attention uses n1 before attention and n2 before
// the feed-forward part; cross-attention uses n1 for the queries, n2 for the other branch and n3
// before the feed-forward part. Empty g1 and g2 count as a gain of 1.
struct CapaTW {
    bool cruzada = false;
    AtencionW a;
    Tensor l1w, l1b, l2w, l2b;
    Norma n1, n2, n3, nout;
    Tensor g1, g2;
};

Norma tomar_norma(const Tomar& t, const std::string& nombre, int64_t c, bool activa) {
    Norma n;
    n.activa = activa;
    // An inactive norm makes no request, so its names are absent from the parameter list too.
    if (activa) {
        n.w = t(nombre + ".weight", {c});
        n.b = t(nombre + ".bias", {c});
    }
    return n;
}

DConvW tomar_dconv(const Tomar& t, const std::string& pre, const ConfigHTDemucs& c, int64_t ch) {
    DConvW d;
    // The fraction is dropped: 48 channels with a compression of 8 give 6 hidden channels.
    const int64_t oculto = static_cast<int64_t>(static_cast<double>(ch) / static_cast<double>(c.dconv_comp));
    for (int64_t k = 0; k < c.dconv_depth; ++k) {
        // The numbers in the names are positions in a sequence. Positions 2 and 5 are the two
        // activations, which have no weights.
        const std::string p = pre + ".layers." + std::to_string(k) + ".";
        DConvW::Capa capa;
        // Dilations run 1, 2, 4 and so on, doubling the reach of a three-tap kernel from block to
        // block.
        capa.dil = int64_t{1} << k;
        capa.w0 = t(p + "0.weight", {oculto, ch, 3});
        capa.b0 = t(p + "0.bias", {oculto});
        capa.g0 = t(p + "1.weight", {oculto});
        capa.be0 = t(p + "1.bias", {oculto});
        // Twice the channels, because the glu that follows halves them; the block's output then
        // matches its input and can be added to it.
        capa.w1 = t(p + "3.weight", {2 * ch, oculto, 1});
        capa.b1 = t(p + "3.bias", {2 * ch});
        capa.g1 = t(p + "4.weight", {2 * ch});
        capa.be1 = t(p + "4.bias", {2 * ch});
        capa.escala = t(p + "6.scale", {ch});
        d.capas.push_back(std::move(capa));
    }
    return d;
}

EncW tomar_enc(const Tomar& t, const std::string& pre, const ConfigHTDemucs& c, int64_t chin, int64_t chout,
               bool freq, bool norm) {
    EncW e;
    e.freq = freq;
    const int64_t k = c.kernel_size;
    // On the spectrogram the kernel spans k bands and a single frame, so strided layers shrink
    // frequency and leave time alone.
    e.w = t(pre + ".conv.weight", freq ? Forma{chout, chin, k, 1} : Forma{chout, chin, k});
    e.b = t(pre + ".conv.bias", {chout});
    e.n1 = tomar_norma(t, pre + ".norm1", chout, norm);
    e.rewrite = c.rewrite;
    if (c.rewrite) {
        // An odd width of 1 + 2 * context, together with a padding of context, keeps the size:
        // context 1 gives a 3-wide kernel padded by 1.
        const int64_t kr = 1 + 2 * c.context_enc;
        e.rw = t(pre + ".rewrite.weight", freq ? Forma{2 * chout, chout, kr, kr} : Forma{2 * chout, chout, kr});
        e.rb = t(pre + ".rewrite.bias", {2 * chout});
        e.n2 = tomar_norma(t, pre + ".norm2", 2 * chout, norm);
    }
    // Bit 1 of dconv_mode turns the DConv blocks on in encoders and bit 2 in decoders, so mode 3
    // means both.
    e.dconv = (c.dconv_mode & 1) != 0;
    if (e.dconv) e.d = tomar_dconv(t, pre + ".dconv", c, chout);
    return e;
}

DecW tomar_dec(const Tomar& t, const std::string& pre, const ConfigHTDemucs& c, int64_t chin, int64_t chout,
               bool freq, bool norm, bool last) {
    DecW d;
    d.freq = freq;
    d.last = last;
    const int64_t k = c.kernel_size;
    // A transposed convolution stores its input channels first, the reverse of the encoder's
    // weight layout.
    d.w = t(pre + ".conv_tr.weight", freq ? Forma{chin, chout, k, 1} : Forma{chin, chout, k});
    d.b = t(pre + ".conv_tr.bias", {chout});
    d.n2 = tomar_norma(t, pre + ".norm2", chout, norm);
    d.rewrite = c.rewrite;
    if (c.rewrite) {
        const int64_t kr = 1 + 2 * c.context;
        d.rw = t(pre + ".rewrite.weight", freq ? Forma{2 * chin, chin, kr, kr} : Forma{2 * chin, chin, kr});
        d.rb = t(pre + ".rewrite.bias", {2 * chin});
        d.n1 = tomar_norma(t, pre + ".norm1", 2 * chin, norm);
    }
    d.dconv = (c.dconv_mode & 2) != 0;
    // The block sits before the transposed convolution, so it works at the input width chin, not
    // chout.
    if (d.dconv) d.d = tomar_dconv(t, pre + ".dconv", c, chin);
    return d;
}

AtencionW tomar_atencion(const Tomar& t, const std::string& pre, int64_t dim) {
    AtencionW a;
    // Query, key and value weights are stored as one matrix stacked along the first axis. With dim
    // 512, rows 0 to 511 are the query, 512 to 1023 the key and 1024 to 1535 the value part.
    const Tensor w = t(pre + ".in_proj_weight", {3 * dim, dim});
    const Tensor b = t(pre + ".in_proj_bias", {3 * dim});
    a.wq = recortar(w, 0, 0, dim);
    a.wk = recortar(w, 0, dim, dim);
    a.wv = recortar(w, 0, 2 * dim, dim);
    a.bq = recortar(b, 0, 0, dim);
    a.bk = recortar(b, 0, dim, dim);
    a.bv = recortar(b, 0, 2 * dim, dim);
    a.wo = t(pre + ".out_proj.weight", {dim, dim});
    a.bo = t(pre + ".out_proj.bias", {dim});
    return a;
}

CapaTW tomar_capa_t(const Tomar& t, const std::string& pre, const ConfigHTDemucs& c, int64_t dim, bool cruzada) {
    CapaTW l;
    l.cruzada = cruzada;
    const int64_t oculto = static_cast<int64_t>(static_cast<double>(dim) * c.t_hidden_scale);
    l.a = tomar_atencion(t, pre + (cruzada ? ".cross_attn" : ".self_attn"), dim);
    l.l1w = t(pre + ".linear1.weight", {oculto, dim});
    l.l1b = t(pre + ".linear1.bias", {oculto});
    l.l2w = t(pre + ".linear2.weight", {dim, oculto});
    l.l2b = t(pre + ".linear2.bias", {dim});
    l.n1 = tomar_norma(t, pre + ".norm1", dim, true);
    l.n2 = tomar_norma(t, pre + ".norm2", dim, true);
    // Requested for cross layers alone, since they normalise two inputs before attention and so
    // need one norm more.
    if (cruzada) l.n3 = tomar_norma(t, pre + ".norm3", dim, true);
    l.nout = tomar_norma(t, pre + ".norm_out", dim, c.t_norm_out);
    if (c.t_layer_scale) {
        l.g1 = t(pre + ".gamma_1.scale", {dim});
        l.g2 = t(pre + ".gamma_2.scale", {dim});
    }
    return l;
}

Tensor aplicar_norma_grupo(const Tensor& x, const Norma& n, int64_t grupos) {
    return n.activa ? group_norm(x, grupos, n.w, n.b) : x;
}

// Adds the blocks' outputs to x one after another, so a later block sees the sum of the earlier
// ones.
Tensor dconv(const DConvW& d, Tensor x) {
    for (const auto& c : d.capas) {
        Conv p;
        p.stride = {1};
        // With three taps, a padding equal to the dilation keeps the length; otherwise the sum
        // with x at the end of the loop would not line up.
        p.padding = {c.dil};
        p.dilation = {c.dil};
        p.output_padding = {0};
        Tensor y = conv(x, c.w0, c.b0, p);
        y = gelu(group_norm(y, 1, c.g0, c.be0));
        Conv q;
        q.stride = {1};
        q.padding = {0};
        q.dilation = {1};
        q.output_padding = {0};
        y = glu(group_norm(conv(y, c.w1, c.b1, q), 1, c.g1, c.be1), 1);
        // The scale is applied before the sum, so it sets how much a block changes the signal
        // passing through.
        escalar_canales(y, c.escala);
        sumar(x, y);
    }
    return x;
}

// DConv of a frequency layer: over time for every frequency row of x [B, C, F, T].
Tensor dconv_freq(const DConvW& d, const Tensor& y) {
    const int64_t B = y.shape[0], C = y.shape[1], F = y.shape[2], T = y.shape[3];
    // Frequency has to stand next to the batch before the two are merged: [2, 48, 512, 336]
    // becomes [1024, 48, 336]. Rows are then separate batch items, and the block mixes time steps
    // but not frequencies.
    Tensor z = permutar(y, {0, 2, 1, 3}).reshaped({B * F, C, T});
    z = dconv(d, std::move(z));
    return permutar(z.reshaped({B, F, C, T}), {0, 2, 1, 3});
}

// On the spectrogram stride and padding act on the frequency axis alone, so the number of frames
// survives the encoders and decoders.
Conv ajustes(bool freq, int64_t stride, int64_t pad_ejes) {
    Conv p;
    if (freq) {
        p.stride = {stride, 1};
        p.padding = {pad_ejes, 0};
        p.dilation = {1, 1};
        p.output_padding = {0, 0};
    } else {
        p.stride = {stride};
        p.padding = {pad_ejes};
        p.dilation = {1};
        p.output_padding = {0};
    }
    return p;
}

// Same padding on the axes present, with stride 1. This suits the rewrite kernels, whose width is
// 1 + 2 * pad.
Conv ajustes_cuadrados(bool freq, int64_t pad) {
    Conv p;
    const size_t n = freq ? 2 : 1;
    p.stride.assign(n, 1);
    p.padding.assign(n, pad);
    p.dilation.assign(n, 1);
    p.output_padding.assign(n, 0);
    return p;
}

}  // namespace

// ---- settings ---------------------------------------------------------------------------------

ConfigHTDemucs config_de_json(const base::json& j) {
    ConfigHTDemucs c;
    // A missing or null key leaves the default from ConfigHTDemucs in place.
    auto leer = [&](const char* k, auto& v) {
        if (j.contains(k) && !j[k].is_null()) v = j[k].get<std::decay_t<decltype(v)>>();
    };
    if (j.contains("sources")) c.sources = j["sources"].get<std::vector<std::string>>();
    leer("audio_channels", c.audio_channels);
    leer("channels", c.channels);
    leer("growth", c.growth);
    leer("nfft", c.nfft);
    leer("depth", c.depth);
    leer("rewrite", c.rewrite);
    leer("freq_emb", c.freq_emb);
    leer("emb_scale", c.emb_scale);
    leer("kernel_size", c.kernel_size);
    leer("stride", c.stride);
    leer("time_stride", c.time_stride);
    leer("context", c.context);
    leer("context_enc", c.context_enc);
    leer("norm_starts", c.norm_starts);
    leer("norm_groups", c.norm_groups);
    leer("dconv_mode", c.dconv_mode);
    leer("dconv_depth", c.dconv_depth);
    leer("dconv_comp", c.dconv_comp);
    leer("bottom_channels", c.bottom_channels);
    leer("t_layers", c.t_layers);
    leer("t_heads", c.t_heads);
    leer("t_hidden_scale", c.t_hidden_scale);
    leer("t_max_period", c.t_max_period);
    leer("t_weight_pos_embed", c.t_weight_pos_embed);
    leer("t_norm_in", c.t_norm_in);
    leer("t_norm_out", c.t_norm_out);
    leer("t_layer_scale", c.t_layer_scale);
    leer("t_gelu", c.t_gelu);
    leer("t_cross_first", c.t_cross_first);
    leer("samplerate", c.samplerate);
    leer("use_train_segment", c.use_train_segment);
    // A sample count takes precedence over seconds. The conversion needs samplerate, so it must
    // come after that key is read: 10 s at 44100 Hz gives 441000.
    if (j.contains("segment_length")) c.segment_length = j["segment_length"].get<int64_t>();
    else if (j.contains("segment")) c.segment_length = static_cast<int64_t>(j["segment"].get<double>() * static_cast<double>(c.samplerate));

    // For settings whose behaviour is fixed in the code below. Missing or null is accepted; a
    // different value stops loading rather than giving results of another network.
    auto exige = [&](const char* k, auto esperado) {
        if (j.contains(k) && !j[k].is_null() && j[k] != base::json(esperado)) no_admitida(k);
    };
    exige("cac", true);
    exige("wiener_iters", 0);
    exige("end_iters", 0);
    exige("t_emb", "sin");
    exige("t_norm_first", true);
    exige("t_norm_in_group", false);
    exige("t_group_norm", false);
    exige("t_sparse_self_attn", false);
    exige("t_sparse_cross_attn", false);
    exige("t_sin_random_shift", 0);
    if (j.contains("multi_freqs") && !j["multi_freqs"].is_null() && !j["multi_freqs"].empty()) no_admitida("multi_freqs");
    // Both branches take their widths from channels, so a separate time width is accepted when it
    // equals that.
    if (j.contains("channels_time") && !j["channels_time"].is_null() && j["channels_time"] != base::json(c.channels))
        no_admitida("channels_time");
    if (c.dconv_depth < 0) no_admitida("dconv_depth");
    if (c.t_layers < 1) no_admitida("t_layers");
    // construir requests the frequency embedding unconditionally, so settings that switch it off
    // do not fit.
    if (c.freq_emb == 0.0) no_admitida("freq_emb");
    // The hop is nfft / 4, so the division must come out whole.
    if (c.nfft % 4 || c.segment_length < 1) no_admitida("nfft");
    // Every layer must act on frequencies: the narrowest band count stays above the kernel.
    int64_t f = c.nfft / 2;
    // With nfft 4096, kernel 8 and stride 4, the layers see 2048, 512, 128 and 32 bands; a fifth
    // would see 8, which is not above the kernel, and the depth is refused.
    for (int64_t i = 0; i < c.depth; ++i) {
        if (f <= c.kernel_size) no_admitida("depth");
        f /= c.stride;
    }
    return c;
}

base::json config_a_json(const ConfigHTDemucs& c) {
    base::json j;
    j["sources"] = c.sources;
    j["audio_channels"] = c.audio_channels;
    j["channels"] = c.channels;
    j["growth"] = c.growth;
    j["nfft"] = c.nfft;
    j["depth"] = c.depth;
    j["rewrite"] = c.rewrite;
    j["freq_emb"] = c.freq_emb;
    j["emb_scale"] = c.emb_scale;
    j["kernel_size"] = c.kernel_size;
    j["stride"] = c.stride;
    j["time_stride"] = c.time_stride;
    j["context"] = c.context;
    j["context_enc"] = c.context_enc;
    j["norm_starts"] = c.norm_starts;
    j["norm_groups"] = c.norm_groups;
    j["dconv_mode"] = c.dconv_mode;
    j["dconv_depth"] = c.dconv_depth;
    j["dconv_comp"] = c.dconv_comp;
    j["bottom_channels"] = c.bottom_channels;
    j["t_layers"] = c.t_layers;
    j["t_heads"] = c.t_heads;
    j["t_hidden_scale"] = c.t_hidden_scale;
    j["t_max_period"] = c.t_max_period;
    j["t_weight_pos_embed"] = c.t_weight_pos_embed;
    j["t_norm_in"] = c.t_norm_in;
    j["t_norm_out"] = c.t_norm_out;
    j["t_layer_scale"] = c.t_layer_scale;
    j["t_gelu"] = c.t_gelu;
    j["t_cross_first"] = c.t_cross_first;
    j["samplerate"] = c.samplerate;
    // Stored in samples, the key config_de_json prefers, so reading it back involves no rounding
    // from seconds.
    j["segment_length"] = c.segment_length;
    return j;
}

Pesos pesos_aleatorios(const ConfigHTDemucs& c, uint32_t semilla) {
    Pesos p;
    // A single generator runs through the parameters in list order, so adding or moving a
    // parameter changes the values of those after it.
    std::mt19937 g(semilla);
    std::normal_distribution<float> d(0.0f, 1.0f);
    for (const auto& [nombre, forma] : parametros_htdemucs(c)) {
        Arreglo a;
        a.tipo = TipoDato::F32;
        a.shape = forma;
        const int64_t n = element_count(forma);
        a.f32.resize(static_cast<size_t>(n));
        // The kind of parameter is told by the end of its name; the length test keeps the
        // subtraction from wrapping on short names.
        const bool escala = nombre.size() > 6 && nombre.compare(nombre.size() - 6, 6, ".scale") == 0;
        const bool sesgo = nombre.size() > 5 && nombre.compare(nombre.size() - 5, 5, ".bias") == 0;
        float media = 0.0f, s = 0.1f;
        // The first matching case decides. Remaining one-dimensional tensors centre on 1, and
        // larger ones are scaled by the values per entry of the first axis: [48, 4, 8, 1] has 32,
        // so s is about 0.177. Biases and the embedding keep mean 0 and s = 0.1.
        if (escala) s = 0.2f;
        else if (!sesgo && forma.size() == 1) media = 1.0f;  // normalisation gains
        else if (!sesgo && forma.size() > 1 && nombre.find("embedding") == std::string::npos)
            s = 1.0f / std::sqrt(static_cast<float>(n / forma[0]));
        for (float& v : a.f32) v = media + s * d(g);
        p.emplace_back(nombre, std::move(a));
    }
    return p;
}

ConfigHTDemucs config_voces() {
    ConfigHTDemucs c;
    c.dconv_mode = 3;
    c.bottom_channels = 512;
    c.segment_length = 343980;  // 39/5 s at 44100 Hz
    return c;
}

// ---- the network ------------------------------------------------------------------------------

struct HTDemucs::Impl {
    // Both lists have one entry per depth level, and forward walks them with the same index.
    std::vector<EncW> enc, tenc;
    std::vector<DecW> dec, tdec;  // in use order (deepest first)
    Tensor emb;                   // [freqs, channels] already multiplied by emb_scale
    // Set when bottom_channels is not zero. Otherwise the eight tensors on the next line stay
    // empty and forward skips the width changes.
    bool inferior = false;
    Tensor up_w, up_b, down_w, down_b, upt_w, upt_b, downt_w, downt_b;
    Norma norm_in, norm_in_t;
    // capas works on the spectrogram tokens and capas_t on the waveform tokens; layers with the
    // same index are of the same kind.
    std::vector<CapaTW> capas, capas_t;
    Tensor ventana;
};

namespace {

// Requests the parameters in a fixed order through t. With m null the answers are dropped and just
// the requests matter, so the parameter list and the loaded model agree on names and shapes. A new
// layer belongs here, not in the callers.
void construir(const ConfigHTDemucs& c, const Tomar& t, HTDemucs::Impl* m) {
    const int64_t S = static_cast<int64_t>(c.sources.size());
    // The spectrogram branch starts with twice the channels because real and imaginary parts are
    // separate channels: stereo gives 4.
    int64_t chin = c.audio_channels, chin_z = chin * 2, chout = c.channels, chout_z = c.channels;
    int64_t freqs = c.nfft / 2;
    std::vector<EncW> enc, tenc;
    std::vector<DecW> dec, tdec;
    Tensor emb;
    for (int64_t i = 0; i < c.depth; ++i) {
        const bool norm = i >= c.norm_starts;
        const std::string si = std::to_string(i);
        enc.push_back(tomar_enc(t, "encoder." + si, c, chin_z, chout_z, true, norm));
        tenc.push_back(tomar_enc(t, "tencoder." + si, c, chin, chout, false, norm));
        // After the first encoder these become the outputs of the outermost decoders, which carry
        // all sources. Four stereo sources make 8 waveform and 16 spectrogram channels.
        if (i == 0) {
            chin = c.audio_channels * S;
            chin_z = chin * 2;
        }
        // Decoder names count from the deepest level while i counts from the outside: with depth
        // 4, i = 0 is decoder 3. Inserting at the front therefore leaves decoder 0 first in the
        // vector.
        const std::string sd = std::to_string(c.depth - 1 - i);
        dec.insert(dec.begin(), tomar_dec(t, "decoder." + sd, c, chout_z, chin_z, true, norm, i == 0));
        tdec.insert(tdec.begin(), tomar_dec(t, "tdecoder." + sd, c, chout, chin, false, norm, i == 0));
        // Moved on after the decoder of this level is made, because that decoder leads from chout
        // back to chin.
        chin = chout;
        chin_z = chout_z;
        chout *= c.growth;
        chout_z *= c.growth;
        freqs = freqs <= c.kernel_size ? 1 : freqs / c.stride;
        // freqs has just been divided by the stride and chin_z is now the first layer's output
        // width, so the table fits that layer's output: 2048 bands, stride 4 and 48 channels give
        // [512, 48].
        if (i == 0) emb = t("freq_emb.embedding.weight", {freqs, chin_z});
    }
    int64_t dim = c.channels;
    // Width after the deepest encoder: 48 channels with growth 2 and depth 4 give 48 * 8 = 384.
    for (int64_t i = 1; i < c.depth; ++i) dim *= c.growth;
    const int64_t canales_t = dim;
    if (m) {
        m->enc = std::move(enc);
        m->tenc = std::move(tenc);
        m->dec = std::move(dec);
        m->tdec = std::move(tdec);
        // Applied once at load, so forward multiplies by freq_emb alone.
        for (float& v : emb.data) v = static_cast<float>(v * c.emb_scale);
        m->emb = std::move(emb);
    }
    if (c.bottom_channels) {
        const int64_t bc = c.bottom_channels;
        Tensor uw = t("channel_upsampler.weight", {bc, canales_t, 1}), ub = t("channel_upsampler.bias", {bc});
        Tensor dw = t("channel_downsampler.weight", {canales_t, bc, 1}), db = t("channel_downsampler.bias", {canales_t});
        Tensor utw = t("channel_upsampler_t.weight", {bc, canales_t, 1}), utb = t("channel_upsampler_t.bias", {bc});
        Tensor dtw = t("channel_downsampler_t.weight", {canales_t, bc, 1}),
               dtb = t("channel_downsampler_t.bias", {canales_t});
        if (m) {
            m->inferior = true;
            m->up_w = std::move(uw), m->up_b = std::move(ub), m->down_w = std::move(dw), m->down_b = std::move(db);
            m->upt_w = std::move(utw), m->upt_b = std::move(utb), m->downt_w = std::move(dtw), m->downt_b = std::move(dtb);
        }
        // From here on the transformer's tensors use the widened channel count; canales_t keeps
        // the encoder's width.
        dim = bc;
    }
    // The heads share the channels evenly, and atencion divides without checking again.
    if (dim % c.t_heads) no_admitida("t_heads");
    Norma ni = tomar_norma(t, "crosstransformer.norm_in", dim, c.t_norm_in);
    Norma nit = tomar_norma(t, "crosstransformer.norm_in_t", dim, c.t_norm_in);
    std::vector<CapaTW> capas, capas_t;
    const int paridad = c.t_cross_first ? 1 : 0;
    for (int64_t i = 0; i < c.t_layers; ++i) {
        // Self and cross layers alternate. Without t_cross_first the even layers are
        // self-attention and the odd ones cross; with it the order flips.
        const bool cruzada = (i % 2) != paridad;
        capas.push_back(tomar_capa_t(t, "crosstransformer.layers." + std::to_string(i), c, dim, cruzada));
        capas_t.push_back(tomar_capa_t(t, "crosstransformer.layers_t." + std::to_string(i), c, dim, cruzada));
    }
    if (m) {
        m->norm_in = std::move(ni);
        m->norm_in_t = std::move(nit);
        m->capas = std::move(capas);
        m->capas_t = std::move(capas_t);
        m->ventana = ventana_hann(c.nfft);
    }
}

// ---- forward pieces ---------------------------------------------------------------------------

Tensor enc_forward(const EncW& e, const ConfigHTDemucs& c, Tensor x) {
    // With kernel 8 and stride 4 the padding is 2, so 2048 bands become (2048 + 4 - 8) / 4 + 1 =
    // 512, exactly a quarter.
    const int64_t pad = c.kernel_size / 4;
    if (!e.freq) {
        const int64_t L = x.size(-1);
        // Fills the length up to a multiple of the stride so that no tail samples are lost: 85995
        // gets one zero and yields 21499 steps. The decoder cuts it off again using the length
        // that forward noted.
        if (L % c.stride) x = ai::pad(x, {0, c.stride - L % c.stride});
    }
    Tensor y = conv(x, e.w, e.b, ajustes(e.freq, c.stride, pad));
    y = gelu(aplicar_norma_grupo(y, e.n1, c.norm_groups));
    if (e.dconv) y = e.freq ? dconv_freq(e.d, y) : dconv(e.d, std::move(y));
    if (e.rewrite) {
        Tensor z = conv(y, e.rw, e.rb, ajustes_cuadrados(e.freq, c.context_enc));
        // glu halves the channels, which undoes the doubling in the rewrite weights.
        return glu(aplicar_norma_grupo(z, e.n2, c.norm_groups), 1);
    }
    return y;
}

Tensor dec_forward(const DecW& d, const ConfigHTDemucs& c, Tensor x, const Tensor& skip, int64_t longitud) {
    // The skip is added rather than joined as extra channels, so it must have the same shape as x.
    sumar(x, skip);
    Tensor y = x;
    if (d.rewrite) y = glu(aplicar_norma_grupo(conv(x, d.rw, d.rb, ajustes_cuadrados(d.freq, c.context)), d.n1,
                                               c.norm_groups),
                           1);
    if (d.dconv) y = d.freq ? dconv_freq(d.d, y) : dconv(d.d, std::move(y));
    Tensor z = conv_transpose(y, d.w, d.b, ajustes(d.freq, c.stride, 0));
    z = aplicar_norma_grupo(z, d.n2, c.norm_groups);
    // The transposed convolution runs unpadded and its margins are cut here. 512 bands give 511 *
    // 4 + 8 = 2052, and 2 off either side leaves 2048. In the time branch 21499 steps give 86000,
    // of which 85995 are kept from index 2.
    const int64_t pad = c.kernel_size / 4;
    if (d.freq)
        z = recortar(z, 2, pad, z.shape[2] - 2 * pad);
    else
        z = recortar(z, 2, pad, longitud);
    // The outermost layer must deliver values of either sign freely, and gelu would flatten the
    // negative ones.
    if (!d.last) z = gelu(std::move(z));
    return z;
}

// Mixes channels at a single position, so the caller may flatten frequency and time into one axis
// and unfold them afterwards.
Tensor conv1x1(const Tensor& x, const Tensor& w, const Tensor& b) {
    Conv p;
    p.stride = {1};
    p.padding = {0};
    p.dilation = {1};
    p.output_padding = {0};
    return conv(x, w, b, p);
}

// Multi-head attention (batch first): q [B, Tq, C], kv [B, Tk, C] -> [B, Tq, C].
Tensor atencion(const AtencionW& a, const Tensor& q, const Tensor& kv, int64_t heads) {
    const int64_t B = q.shape[0], Tq = q.shape[1], Tk = kv.shape[1], C = q.shape[2], D = C / heads;
    // Splitting the channels and moving the heads ahead of the tokens leaves a [Tq, D] matrix per
    // head in contiguous memory, which the block copies below depend on.
    const Tensor Q = permutar(linear(q, a.wq, a.bq).reshaped({B, Tq, heads, D}), {0, 2, 1, 3});
    const Tensor K = permutar(linear(kv, a.wk, a.bk).reshaped({B, Tk, heads, D}), {0, 2, 1, 3});
    const Tensor V = permutar(linear(kv, a.wv, a.bv).reshaped({B, Tk, heads, D}), {0, 2, 1, 3});
    Tensor O = Tensor::sin_iniciar({B, heads, Tq, D});
    // Heads in groups, each group in one product each way: their score matrices together stay within
    // 64 MB (a head alone may pass it).
    const int64_t BH = B * heads, grupo = std::max<int64_t>(1, (int64_t{16} << 20) / std::max<int64_t>(1, Tq * Tk));
    // The limit is 16777216 scores. With 1344 tokens on both sides a head needs 1806336, so 9
    // heads go together. Batch and head are counted as one index, so a group may span two batch
    // items.
    for (int64_t h0 = 0; h0 < BH; h0 += grupo) {
        const int64_t n = std::min(grupo, BH - h0);
        Tensor qh = Tensor::sin_iniciar({n, Tq, D}), kh = Tensor::sin_iniciar({n, Tk, D}),
               vh = Tensor::sin_iniciar({n, Tk, D});
        std::copy_n(Q.ptr() + h0 * Tq * D, n * Tq * D, qh.ptr());
        std::copy_n(K.ptr() + h0 * Tk * D, n * Tk * D, kh.ptr());
        std::copy_n(V.ptr() + h0 * Tk * D, n * Tk * D, vh.ptr());
        const Tensor oh = attention(qh, kh, vh);
        std::copy_n(oh.ptr(), n * Tq * D, O.ptr() + h0 * Tq * D);
    }
    // Puts the heads back beside each other as C channels before the output projection.
    return linear(permutar(O, {0, 2, 1, 3}).reshaped({B, Tq, C}), a.wo, a.bo);
}

Tensor norma_capa(const Tensor& x, const Norma& n) { return n.activa ? layer_norm(x, n.w, n.b) : x; }

// Group norm with one group over tokens and channels of x [B, T, C], channel-wise affine.
Tensor norma_salida(const Tensor& x, const Norma& n) {
    if (!n.activa) return x;
    const int64_t B = x.shape[0], T = x.shape[1], C = x.shape[2];
    std::vector<double> media, cuadrados;
    medias_y_cuadrados(x.ptr(), B, T * C, media, cuadrados);
    Tensor y = Tensor::sin_iniciar(x.shape);
#pragma omp parallel for schedule(static)
    for (int64_t bt = 0; bt < B * T; ++bt) {
        const int64_t b = bt / T;
        const double mu = media[static_cast<size_t>(b)];
        // Divides by the full count T * C, unlike media_desv. The 1e-5 under the root keeps a
        // constant input from dividing by zero.
        const double inv = 1.0 / std::sqrt(cuadrados[static_cast<size_t>(b)] / static_cast<double>(T * C) + 1e-5);
        const float* a = x.ptr() + bt * C;
        float* o = y.ptr() + bt * C;
        for (int64_t ch = 0; ch < C; ++ch) o[ch] = static_cast<float>((a[ch] - mu) * inv * n.w.data[ch] + n.b.data[ch]);
    }
    return y;
}

// x + gamma * y (gamma per channel on the last axis, or 1).
void sumar_escalado(Tensor& x, const Tensor& y, const Tensor& g) {
    // An empty last axis gives zero rows instead of a division by zero.
    const int64_t C = x.size(-1), filas = C ? x.numel() / C : 0;
    float* px = x.ptr();
    const float* py = y.ptr();
#pragma omp parallel for schedule(static)
    for (int64_t f = 0; f < filas; ++f)
        for (int64_t c = 0; c < C; ++c) px[f * C + c] += (g.data.empty() ? 1.0f : g.data[c]) * py[f * C + c];
}

// Widens the channels to the hidden size, applies the activation and narrows them back, token by
// token, without mixing tokens.
Tensor alimentar(const CapaTW& l, const Tensor& x, bool usa_gelu) {
    Tensor h = linear(x, l.l1w, l.l1b);
    h = usa_gelu ? gelu(std::move(h)) : relu(std::move(h));
    return linear(h, l.l2w, l.l2b);
}

// k holds the other branch's tokens. A self-attention layer ignores it and may get null; a cross
// layer dereferences it.
Tensor capa_t_forward(const CapaTW& l, const ConfigHTDemucs& c, Tensor x, const Tensor* k) {
    if (!l.cruzada) {
        // Norms are applied to the input of a step, and the result is added to the x that was not
        // normalised. The feed-forward step then reads x with the attention already added.
        const Tensor h = norma_capa(x, l.n1);
        sumar_escalado(x, atencion(l.a, h, h, c.t_heads), l.g1);
        sumar_escalado(x, alimentar(l, norma_capa(x, l.n2), c.t_gelu), l.g2);
    } else {
        // Queries come from this branch, keys and values from the other, so the result keeps this
        // branch's token count.
        const Tensor kn = norma_capa(*k, l.n2);
        sumar_escalado(x, atencion(l.a, norma_capa(x, l.n1), kn, c.t_heads), l.g1);
        sumar_escalado(x, alimentar(l, norma_capa(x, l.n3), c.t_gelu), l.g2);
    }
    return norma_salida(x, l.nout);
}

// Positional embedding of the frequency branch's tokens [(t f), C], token t * F + f.
Tensor embedding_2d(int64_t C, int64_t F, int64_t T, double max_period) {
    Tensor pe({T * F, C});
    // The first half of the channels encodes the frame and the second half the frequency row, in
    // sine and cosine pairs. With F = 8, the token for t = 3 and f = 5 is row 29, matching the
    // flattening in forward.
    const int64_t d = C / 2;
    const float k = -static_cast<float>(std::log(max_period) / static_cast<double>(d));
    for (int64_t i = 0; i < d / 2; ++i) {
        const float div = std::exp(static_cast<float>(2 * i) * k);
        for (int64_t t = 0; t < T; ++t)
            for (int64_t f = 0; f < F; ++f) {
                float* o = pe.ptr() + (t * F + f) * C;
                o[2 * i] = std::sin(static_cast<float>(t) * div);
                o[2 * i + 1] = std::cos(static_cast<float>(t) * div);
                o[d + 2 * i] = std::sin(static_cast<float>(f) * div);
                o[d + 2 * i + 1] = std::cos(static_cast<float>(f) * div);
            }
    }
    return pe;
}

// Sinusoidal embedding of the time branch's tokens [T, C]: cosines then sines.
Tensor embedding_1d(int64_t T, int64_t C, double max_period) {
    Tensor pe({T, C});
    const int64_t h = C / 2;
    // The exponent runs from 0 to 1, so the divisors run from 1 to max_period. h - 1 is a divisor,
    // so C must be at least 4.
    for (int64_t i = 0; i < h; ++i) {
        const float den =
            std::pow(static_cast<float>(max_period), static_cast<float>(i) / static_cast<float>(h - 1));
        for (int64_t t = 0; t < T; ++t) {
            const float fase = static_cast<float>(t) / den;
            pe.data[t * C + i] = std::cos(fase);
            pe.data[t * C + h + i] = std::sin(fase);
        }
    }
    return pe;
}

// Adds the same table to every batch item, so pe must hold exactly one item's worth of values.
void sumar_pos(Tensor& x, const Tensor& pe, double peso) {
    const int64_t B = x.shape[0], n = pe.numel();
    for (int64_t b = 0; b < B; ++b)
        for (int64_t i = 0; i < n; ++i) x.data[b * n + i] += static_cast<float>(peso) * pe.data[i];
}

// Demucs's chunk of a signal: a window [offset, offset + length) of base [B, C, total].
struct Trozo {
    // A pointer, not a copy: the base tensor has to outlive the chunk. offset counts from the
    // start of base, also for chunks cut from chunks.
    const Tensor* base;
    int64_t offset, length;
};

// The chunk widened around its centre to `objetivo` samples, from the base where it reaches, zeros beyond.
Tensor ampliado(const Trozo& t, int64_t objetivo) {
    const int64_t delta = objetivo - t.length, total = t.base->size(-1);
    // With a base of 1000 samples, a chunk of 100 at offset 900 widened to 140 spans 880 to 1020.
    // Samples 880 to 999 are copied, so real audio serves as context on the left, and the last 20
    // stay zero.
    const int64_t ini = t.offset - delta / 2, fin = ini + objetivo;
    const int64_t ci = std::max<int64_t>(0, ini), cf = std::min(total, fin);
    const int64_t filas = t.base->numel() / total;
    Tensor y({t.base->shape[0], t.base->shape[1], objetivo});
    for (int64_t r = 0; r < filas; ++r)
        if (cf > ci) std::copy_n(t.base->ptr() + r * total + ci, cf - ci, y.ptr() + r * objetivo + (ci - ini));
    return y;
}

}  // namespace

std::vector<std::pair<std::string, std::vector<int64_t>>> parametros_htdemucs(const ConfigHTDemucs& c) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> lista;
    construir(c, [&](const std::string& n, const Forma& f) {
        lista.emplace_back(n, f);
        // The tensor needs its real shape even though its values do not matter, because construir
        // goes on to slice the attention weights.
        return Tensor(f);
    }, nullptr);
    return lista;
}

// construir reads c_, since c has been moved from by then. terminar comes after the last request,
// and p_ is set once loading has gone through.
HTDemucs::HTDemucs(ConfigHTDemucs c, Pesos pesos) : c_(std::move(c)) {
    auto impl = std::make_shared<Impl>();
    CargaEstricta carga(std::move(pesos));
    construir(c_, [&](const std::string& n, const Forma& f) { return carga.tomar(n, f); }, impl.get());
    carga.terminar();
    p_ = std::move(impl);
}

// Accepts the processor and throws for other device names; apply_model calls it before computing.
void HTDemucs::to(const std::string& device) {
    if (device != "cpu") throw std::runtime_error("el motor de IA no calcula en el dispositivo «" + device + "»");
}

Tensor HTDemucs::forward(const Tensor& mezcla) const {
    const Impl& m = *p_;
    const ConfigHTDemucs& c = c_;
    if (mezcla.dim() != 3 || mezcla.shape[1] != c.audio_channels)
        throw std::invalid_argument("HTDemucs: la mezcla debe ser [B, " + std::to_string(c.audio_channels) + ", n]");
    const int64_t B = mezcla.shape[0], Ch = c.audio_channels, S = static_cast<int64_t>(c.sources.size());
    const int64_t L0 = mezcla.shape[2];
    Tensor mix = mezcla;
    if (c.use_train_segment) {
        if (L0 > c.segment_length) throw std::invalid_argument("HTDemucs: la mezcla pasa del segmento del modelo");
        // Zeros go at the end, so the output can later be cut back to L0 from the start.
        if (L0 < c.segment_length) mix = ai::pad(mezcla, {0, c.segment_length - L0});
    }
    const int64_t L = mix.shape[2], hl = c.nfft / 4;

    // Spectrogram, re-padded so that frames = ceil(L / hop).
    const int64_t le = (L + hl - 1) / hl, rel = hl / 2 * 3;
    // For L = 343980 and a hop of 1024, le is 336 and rel 1536. Padding 1536 left and 1620 right
    // gives 347136 samples and 340 frames, 4 more than needed.
    const Tensor xr = ai::pad(mix, {rel, rel + le * hl - L}, Relleno::Reflejo).reshaped({B * Ch, -1});
    const Tensor z = stft(xr, c.nfft, hl, m.ventana);  // [B*Ch, nfft/2+1, le+4, 2]
    const int64_t Fq = c.nfft / 2, Fz = Fq + 1, Tz = z.shape[2];
    const float norma = 1.0f / std::sqrt(static_cast<float>(c.nfft));
    // Keeps the Fq lower bands and skips two frames at either end, hence t + 2. Real and imaginary
    // parts become neighbouring channels, ch * 2 + r.
    Tensor x = Tensor::sin_iniciar({B, Ch * 2, Fq, le});
    for (int64_t bc = 0; bc < B * Ch; ++bc)
        for (int64_t k = 0; k < Fq; ++k)
            for (int64_t t = 0; t < le; ++t)
                for (int r = 0; r < 2; ++r) {
                    const int64_t b = bc / Ch, ch = bc % Ch;
                    x.data[((b * Ch * 2 + ch * 2 + r) * Fq + k) * le + t] =
                        z.data[((bc * Fz + k) * Tz + (t + 2)) * 2 + r] * norma;
                }

    std::vector<float> media, desv, media_t, desv_t;
    // Statistics are per batch item and separate for the two branches. They are needed again at
    // the end to undo the scaling, so they must not be overwritten in between.
    media_desv(x, media, desv);
    const int64_t nx = x.numel() / B;
    // The 1e-5 keeps a silent item, whose deviation is 0, from dividing by zero.
    for (int64_t b = 0; b < B; ++b)
        for (int64_t i = 0; i < nx; ++i) x.data[b * nx + i] = (x.data[b * nx + i] - media[b]) / (1e-5f + desv[b]);
    Tensor xt = mix;
    media_desv(xt, media_t, desv_t);
    const int64_t nt = xt.numel() / B;
    for (int64_t b = 0; b < B; ++b)
        for (int64_t i = 0; i < nt; ++i)
            xt.data[b * nt + i] = (xt.data[b * nt + i] - media_t[b]) / (1e-5f + desv_t[b]);

    // Used as stacks: the first decoder takes the deepest encoder's output.
    std::vector<Tensor> guardado, guardado_t;
    std::vector<int64_t> longitudes_t;
    for (size_t i = 0; i < m.enc.size(); ++i) {
        // Noted before enc_forward pads it, so the decoder can restore the exact length: 343980,
        // 85995, 21499 and 5375 in a four-level model with stride 4.
        longitudes_t.push_back(xt.size(-1));
        xt = enc_forward(m.tenc[i], c, std::move(xt));
        guardado_t.push_back(xt);
        x = enc_forward(m.enc[i], c, std::move(x));
        if (i == 0) {
            // Frequency embedding: x[b, ch, f, t] += freq_emb * emb[f, ch].
            const int64_t C = x.shape[1], F = x.shape[2], T = x.shape[3];
            const float peso = static_cast<float>(c.freq_emb);
            for (int64_t b = 0; b < B; ++b)
                for (int64_t ch = 0; ch < C; ++ch)
                    for (int64_t f = 0; f < F; ++f) {
                        float* p = x.ptr() + ((b * C + ch) * F + f) * T;
                        const float e = peso * m.emb.data[f * C + ch];
                        for (int64_t t = 0; t < T; ++t) p[t] += e;
                    }
        }
        // Saved after the embedding is added, so the skip to the outermost decoder carries it too.
        guardado.push_back(x);
    }

    // Cross-domain transformer.
    {
        const int64_t C0 = x.shape[1], F = x.shape[2], T1 = x.shape[3];
        if (m.inferior) {
            // Frequency and time are flattened for the one-wide convolution and unfolded after it;
            // -1 takes up the new channel count.
            x = conv1x1(x.reshaped({B, C0, F * T1}), m.up_w, m.up_b).reshaped({B, -1, F, T1});
            xt = conv1x1(xt, m.upt_w, m.upt_b);
        }
        const int64_t C = x.shape[1], T2 = xt.shape[2];
        // Orders the tokens frame by frame, with token t * F + f, the order embedding_2d assumes.
        // 336 frames of 8 rows make 2688 tokens.
        Tensor a = permutar(x, {0, 3, 2, 1}).reshaped({B, T1 * F, C});
        a = norma_capa(a, m.norm_in);
        sumar_pos(a, embedding_2d(C, F, T1, c.t_max_period), c.t_weight_pos_embed);
        Tensor at = permutar(xt, {0, 2, 1});
        at = norma_capa(at, m.norm_in_t);
        sumar_pos(at, embedding_1d(T2, C, c.t_max_period), c.t_weight_pos_embed);
        for (size_t i = 0; i < m.capas.size(); ++i) {
            if (!m.capas[i].cruzada) {
                a = capa_t_forward(m.capas[i], c, std::move(a), nullptr);
                at = capa_t_forward(m.capas_t[i], c, std::move(at), nullptr);
            } else {
                // Keeps the spectrogram tokens from before this layer. The time branch must attend
                // to these; otherwise it would see values already updated by the line below.
                const Tensor viejo = a;
                a = capa_t_forward(m.capas[i], c, std::move(a), &at);
                at = capa_t_forward(m.capas_t[i], c, std::move(at), &viejo);
            }
        }
        // Swapping axes 1 and 3 is its own inverse, so the same order undoes the earlier step.
        x = permutar(a.reshaped({B, T1, F, C}), {0, 3, 2, 1});
        xt = permutar(at, {0, 2, 1});
        if (m.inferior) {
            x = conv1x1(x.reshaped({B, C, F * T1}), m.down_w, m.down_b).reshaped({B, -1, F, T1});
            xt = conv1x1(xt, m.downt_w, m.downt_b);
        }
    }

    for (size_t i = 0; i < m.dec.size(); ++i) {
        const Tensor skip = std::move(guardado.back());
        guardado.pop_back();
        // The length is 0 because a frequency layer crops a fixed margin on both sides and does
        // not read it.
        x = dec_forward(m.dec[i], c, std::move(x), skip, 0);
        const Tensor skip_t = std::move(guardado_t.back());
        guardado_t.pop_back();
        const int64_t lt = longitudes_t.back();
        longitudes_t.pop_back();
        xt = dec_forward(m.tdec[i], c, std::move(xt), skip_t, lt);
    }

    // x [B, S*Ch*2, Fq, le] back to spectrograms, then to time; the time branch adds on.
    const int64_t Tw = le + 4;
    // Has the full band and frame count, while the loop fills the Fq lower bands and frames 2 to
    // le + 1. The top band and the two outer frames on either side, dropped on the way in, stay
    // zero.
    Tensor esp({B * S * Ch, Fz, Tw, 2});
    // Undoes the 1 / sqrt(nfft) factor applied after the stft.
    const float escala_inv = std::sqrt(static_cast<float>(c.nfft));
    for (int64_t b = 0; b < B; ++b)
        for (int64_t s = 0; s < S; ++s)
            for (int64_t ch = 0; ch < Ch; ++ch)
                for (int r = 0; r < 2; ++r) {
                    // Output channels are ordered by source, then audio channel, then real or
                    // imaginary part.
                    const float* src = x.ptr() + (((b * S + s) * Ch + ch) * 2 + r) * Fq * le;
                    float* dst = esp.ptr() + ((b * S + s) * Ch + ch) * Fz * Tw * 2;
                    for (int64_t k = 0; k < Fq; ++k)
                        for (int64_t t = 0; t < le; ++t)
                            dst[(k * Tw + t + 2) * 2 + r] = (src[k * le + t] * desv[b] + media[b]) * escala_inv;
                }
    // Length of the padded signal given to stft: 336 * 1024 + 2 * 1536 = 347136. The original
    // audio begins at rel.
    const int64_t lo = hl * le + 2 * rel;
    const Tensor ondas = istft(esp, c.nfft, hl, m.ventana, lo);  // [B*S*Ch, lo]
    Tensor y = Tensor::sin_iniciar({B, S, Ch, L0});
    for (int64_t b = 0; b < B; ++b)
        for (int64_t s = 0; s < S; ++s)
            for (int64_t ch = 0; ch < Ch; ++ch) {
                const int64_t fila = (b * S + s) * Ch + ch;
                const float* w = ondas.ptr() + fila * lo + rel;
                const float* tt = xt.ptr() + fila * L;
                float* o = y.ptr() + fila * L0;
                // Adds the branches after the waveform's own scaling is undone; the spectrogram's
                // was undone before the istft. Rows of xt are L long but L0 samples are taken,
                // which drops the padding.
                for (int64_t i = 0; i < L0; ++i) o[i] = (tt[i] * desv_t[b] + media_t[b]) + w[i];
            }
    return y;
}

namespace {

// Works in up to three levels, calling itself with one option fewer: shifts are averaged first,
// then the signal is split into overlapping segments, and at the bottom one chunk goes through the
// network.
Tensor aplicar_trozo(const HTDemucs& m, const Trozo& mix, const std::vector<int64_t>& desp, double overlap,
                     bool split) {
    const ConfigHTDemucs& c = m.config();
    const int64_t B = mix.base->shape[0], Ch = mix.base->shape[1], S = static_cast<int64_t>(c.sources.size());
    const int64_t length = mix.length;
    if (!desp.empty()) {
        const int64_t max_shift = static_cast<int64_t>(0.5 * static_cast<double>(c.samplerate));
        // Adds half a second of room on both sides, 22050 samples at 44100 Hz, taken from the base
        // where it reaches.
        const Tensor relleno = ampliado(mix, length + 2 * max_shift);
        Tensor out({B, S, Ch, length});
        for (int64_t off : desp) {
            if (off < 0 || off > max_shift) throw std::invalid_argument("desplazamiento fuera de 0..max_shift");
            // A shift of 5000 starts 5000 samples into the widened signal, where the wanted audio
            // starts at 22050. The result is therefore read from ini = 17050, which lines the
            // shifted runs up before averaging.
            const Trozo movido{&relleno, off, std::min(relleno.size(-1) - off, length + max_shift - off)};
            const Tensor r = aplicar_trozo(m, movido, {}, overlap, split);
            const int64_t Lr = r.size(-1), ini = max_shift - off;
            for (int64_t fila = 0; fila < B * S * Ch; ++fila)
                for (int64_t i = 0; i < length; ++i) out.data[fila * length + i] += r.data[fila * Lr + ini + i];
        }
        const float n = static_cast<float>(desp.size());
        for (float& v : out.data) v /= n;
        return out;
    }
    if (split) {
        Tensor out({B, S, Ch, length});
        std::vector<float> suma(static_cast<size_t>(length), 0.0f);
        const int64_t seg = c.segment_length;
        // An overlap of 0.25 with segments of 343980 advances by 257985 samples. An overlap of 1
        // would give a step of 0 and an endless loop, hence the check.
        const int64_t paso = static_cast<int64_t>((1.0 - overlap) * static_cast<double>(seg));
        if (paso < 1) throw std::invalid_argument("apply_model: solapamiento no válido");
        std::vector<float> peso(static_cast<size_t>(seg));
        // Triangular weights favour the middle of a segment: for seg = 6 they are 1, 2, 3, 3, 2, 1
        // over 3. They start above zero, so samples at the very edge, covered by one segment, can
        // still be divided by suma.
        const int64_t mitad = seg / 2, maximo = std::max(mitad, seg - mitad);
        for (int64_t i = 0; i < seg; ++i) {
            const int64_t w = i < mitad ? i + 1 : seg - i;
            peso[static_cast<size_t>(i)] = static_cast<float>(w) / static_cast<float>(maximo);
        }
        for (int64_t off = 0; off < length; off += paso) {
            // Refers to the original base rather than a cut copy, so a short last segment can be
            // widened with real audio from before it.
            const Trozo t{mix.base, mix.offset + off, std::min(length - off, seg)};
            const Tensor r = aplicar_trozo(m, t, {}, overlap, false);
            const int64_t cl = r.size(-1);
            for (int64_t fila = 0; fila < B * S * Ch; ++fila)
                for (int64_t i = 0; i < cl; ++i)
                    out.data[fila * length + off + i] += peso[static_cast<size_t>(i)] * r.data[fila * cl + i];
            for (int64_t i = 0; i < cl; ++i) suma[static_cast<size_t>(off + i)] += peso[static_cast<size_t>(i)];
        }
        // Dividing by the summed weights brings overlapped and single regions to the same level.
        for (int64_t fila = 0; fila < B * S * Ch; ++fila)
            for (int64_t i = 0; i < length; ++i) out.data[fila * length + i] /= suma[static_cast<size_t>(i)];
        return out;
    }
    int64_t valida = length;
    if (c.use_train_segment) {
        if (length > c.segment_length)
            throw std::invalid_argument("apply_model: sin dividir, la señal pasa del segmento del modelo");
        valida = c.segment_length;
    }
    const Tensor y = m.forward(ampliado(mix, valida));
    // Mirrors ampliado, which put the chunk delta / 2 samples into the widened window.
    const int64_t delta = y.size(-1) - length;
    return recortar(y, 3, delta / 2, length);
}

}  // namespace

std::vector<int64_t> desplazamientos(int shifts, int64_t max_shift, uint32_t semilla) {
    std::mt19937 g(semilla);
    // Both ends are included, the range aplicar_trozo accepts. Zero or negative shifts give an
    // empty list, which skips the averaging.
    std::uniform_int_distribution<int64_t> d(0, max_shift);
    std::vector<int64_t> v;
    for (int i = 0; i < shifts; ++i) v.push_back(d(g));
    return v;
}

Tensor HTDemucs::aplicar(const Tensor& mix, const std::vector<int64_t>& desp, double overlap, bool split) const {
    if (mix.dim() != 3) throw std::invalid_argument("apply_model: la mezcla debe ser [B, canales, n]");
    // Returns early because ampliado divides by the signal length.
    if (mix.shape[2] == 0) return Tensor({mix.shape[0], static_cast<int64_t>(c_.sources.size()), mix.shape[1], 0});
    return aplicar_trozo(*this, Trozo{&mix, 0, mix.shape[2]}, desp, overlap, split);
}

Tensor HTDemucs::apply_model(const Tensor& mix, int shifts, double overlap, bool split, const std::string& device) {
    to(device);
    const int64_t max_shift = static_cast<int64_t>(0.5 * static_cast<double>(c_.samplerate));
    // With the same semilla and settings repeated calls draw the same shifts. A negative count is
    // treated as 0, meaning one run without shifting.
    return aplicar(mix, desplazamientos(std::max(shifts, 0), max_shift, semilla), overlap, split);
}

std::shared_ptr<HTDemucs> get_model(const std::string& nombre, const std::filesystem::path& carpeta_dada) {
    const std::filesystem::path carpeta = carpeta_dada.empty() ? cache_modelos() / "demucs" : carpeta_dada;
    const auto cfg = carpeta / (nombre + ".json"), pesos = carpeta / (nombre + ".safetensors");
    // With an error code the file tests return false instead of throwing, so an unreadable path
    // ends in the same message as a missing file. An empty name or one with a slash does too.
    std::error_code ec;
    if (nombre.empty() || nombre.find('/') != std::string::npos || !std::filesystem::is_regular_file(cfg, ec) ||
        !std::filesystem::is_regular_file(pesos, ec))
        throw std::runtime_error("no se encuentra el modelo de separación «" + nombre + "»");
    std::ifstream f(cfg, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    // Settings are checked before the weights file is opened, so an unsupported model fails
    // without loading its tensors.
    const ConfigHTDemucs c = config_de_json(base::loads(ss.str()));
    return std::make_shared<HTDemucs>(c, _safetensors(pesos.string()));
}

}  // namespace ai
