/*
 * Turns 32 kHz waveforms into 527 tag probabilities, and supplies the weights that this needs. A
 * waveform goes through a strided Fourier convolution, a mel projection and decibels, then a
 * per-band normalisation, four convolution blocks, pooling over bands and time, and two linear
 * layers; each stage calls the one before it. The model loader returns the cached network if there
 * is one. Otherwise it downloads the weights file when that is absent or too short, renames its
 * tensors, builds the network and caches it. The list of tensor names and shapes must stay in step
 * with what the constructors take.
 */
#include "ai/cnn10.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>

#include "ai/capas.h"
#include "ai/externo.h"
#include "ai/ia_modulo.h"
#include "ai/motor.h"
#include "audio/cancel.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http_client.h"

namespace ai {

namespace {

using Forma = std::vector<int64_t>;

// Block b (1 to 4) reads CANALES[b - 1] channels and writes CANALES[b], so block 2 goes from 64 to
// 128. The leading 1 is the single-channel spectrogram image.
const int64_t CANALES[5] = {1, 64, 128, 256, 512};

// Repeats one stride and one padding over `ejes` axes: (320, 0, 1) is the 1-D framing of the front
// end, (1, 1, 2) the size-preserving 3x3 convolution of the blocks.
Conv ajustes(int64_t stride, int64_t pad, int ejes) {
    Conv p;
    p.stride.assign(ejes, stride);
    p.padding.assign(ejes, pad);
    p.dilation.assign(ejes, 1);
    p.output_padding.assign(ejes, 0);
    return p;
}

// The length test comes first because the unsigned subtraction would wrap around for a string
// shorter than `fin`.
bool termina(const std::string& s, const std::string& fin) {
    return s.size() >= fin.size() && s.compare(s.size() - fin.size(), fin.size(), fin) == 0;
}

}  // namespace

namespace {

// Folds an evaluation-mode batch normalisation (eps 1e-5) into the convolution before it: w scaled in
// place per output channel, the bias returned. One pass over the output fewer for each, and one
// allocation fewer: the same values up to rounding.
Tensor plegar_norma(Tensor& w, const Tensor& g, const Tensor& b, const Tensor& m, const Tensor& v) {
    // Output channels come first in the layout, so channel o owns the run of `por` weights
    // starting at o * por; for {64, 1, 3, 3} that is 9 weights.
    const int64_t O = w.shape[0], por = w.numel() / O;
    Tensor sesgo({O});
    for (int64_t o = 0; o < O; ++o) {
        const size_t i = static_cast<size_t>(o);
        // The norm computes (y - m) * esc + b, and y is linear in the weights, so esc moves into
        // them and b - m * esc becomes the bias. With g = 2, v = 4, m = 3, b = 1, esc is about 1
        // and the bias about -2. This holds because the convolution has no bias of its own.
        const double esc = static_cast<double>(g.data[i]) / std::sqrt(static_cast<double>(v.data[i]) + 1e-5);
        for (int64_t k = 0; k < por; ++k) {
            float& q = w.data[static_cast<size_t>(o * por + k)];
            q = static_cast<float>(q * esc);
        }
        sesgo.data[i] = static_cast<float>(b.data[i] - m.data[i] * esc);
    }
    return sesgo;
}

}  // namespace

// The normalisation vectors are locals: once folded into w1_, c1_, w2_ and c2_ they are dropped.
// Folding rewrites the weights in place, so it must happen exactly once per convolution.
Blk::Blk(CargaEstricta& carga, const std::string& p, int64_t i, int64_t o) {
    w1_ = carga.tomar(p + ".conv1.weight", {o, i, 3, 3});
    w2_ = carga.tomar(p + ".conv2.weight", {o, o, 3, 3});
    const Tensor g1 = carga.tomar(p + ".bn1.weight", {o}), b1 = carga.tomar(p + ".bn1.bias", {o});
    const Tensor m1 = carga.tomar(p + ".bn1.running_mean", {o}), v1 = carga.tomar(p + ".bn1.running_var", {o});
    const Tensor g2 = carga.tomar(p + ".bn2.weight", {o}), b2 = carga.tomar(p + ".bn2.bias", {o});
    const Tensor m2 = carga.tomar(p + ".bn2.running_mean", {o}), v2 = carga.tomar(p + ".bn2.running_var", {o});
    c1_ = plegar_norma(w1_, g1, b1, m1, v1);
    c2_ = plegar_norma(w2_, g2, b2, m2, v2);
}

Tensor Blk::forward(const Tensor& x) const {
    // Padding 1 with a 3x3 kernel and stride 1 keeps height and width, so the size changes only in
    // the pooling. ReLU comes after the bias, which keeps the order convolution, normalisation,
    // activation.
    Conv p = ajustes(1, 1, 2);
    p.relu = true;
    const Tensor y = conv(x, w1_, c1_, p);
    return pool2d(conv(y, w2_, c2_, p), Pool::Avg, {2, 2}, {2, 2});
}

// Lists 51 tensors: 4 for bn0, 10 for each of the four blocks, 4 for the linear layers and 3 for
// the front end. Its order also fixes the order of the random draws in pesos_aleatorios_cnn10.
std::vector<std::pair<std::string, std::vector<int64_t>>> parametros_cnn10() {
    std::vector<std::pair<std::string, std::vector<int64_t>>> l;
    for (const char* r : {"weight", "bias", "running_mean", "running_var"}) l.emplace_back(std::string("bn0.") + r, Forma{64});
    for (int b = 1; b <= 4; ++b) {
        const std::string p = "conv_block" + std::to_string(b);
        const int64_t i = CANALES[b - 1], o = CANALES[b];
        l.emplace_back(p + ".conv1.weight", Forma{o, i, 3, 3});
        l.emplace_back(p + ".conv2.weight", Forma{o, o, 3, 3});
        for (const char* bn : {".bn1.", ".bn2."})
            for (const char* r : {"weight", "bias", "running_mean", "running_var"}) l.emplace_back(p + bn + r, Forma{o});
    }
    l.emplace_back("fc1.weight", Forma{512, 512});
    l.emplace_back("fc1.bias", Forma{512});
    l.emplace_back("fc_audioset.weight", Forma{527, 512});
    l.emplace_back("fc_audioset.bias", Forma{527});
    l.emplace_back("melW", Forma{513, 64});
    l.emplace_back("cr", Forma{513, 1, 1024});
    l.emplace_back("ci", Forma{513, 1, 1024});
    return l;
}

// The blocks take their tensors from the same `carga`, so terminar() has to come last: called
// earlier, it would find tensors not yet taken.
Cnn10::Cnn10(Pesos pesos) {
    CargaEstricta carga(std::move(pesos));
    bn0_g_ = carga.tomar("bn0.weight", {64});
    bn0_b_ = carga.tomar("bn0.bias", {64});
    bn0_m_ = carga.tomar("bn0.running_mean", {64});
    bn0_v_ = carga.tomar("bn0.running_var", {64});
    for (int b = 1; b <= 4; ++b)
        bloques_.emplace_back(carga, "conv_block" + std::to_string(b), CANALES[b - 1], CANALES[b]);
    fc1_w_ = carga.tomar("fc1.weight", {512, 512});
    fc1_b_ = carga.tomar("fc1.bias", {512});
    fc_w_ = carga.tomar("fc_audioset.weight", {527, 512});
    fc_b_ = carga.tomar("fc_audioset.bias", {527});
    melW_ = carga.tomar("melW", {513, 64});
    cr_ = carga.tomar("cr", {513, 1, 1024});
    ci_ = carga.tomar("ci", {513, 1, 1024});
    carga.terminar();
}

Tensor Cnn10::logmel(const Tensor& wav) const {
    // Reflection by 512 samples needs a dimension larger than the pad, hence at least 513 samples.
    if (wav.dim() != 2 || wav.shape[1] < 513) throw std::invalid_argument("CNN10: la entrada debe ser [B, T] con T >= 513");
    const int64_t B = wav.shape[0], T = wav.shape[1];
    const Tensor xp = pad(wav.reshaped({B, 1, T}), {512, 512}, Relleno::Reflejo);
    // Each of the 513 kernels in cr_ and ci_ spans 1024 samples and yields one frequency bin,
    // moving 320 samples per frame. The padding adds 1024 in total, so F = T / 320 + 1: 32000
    // samples give 101 frames.
    const Tensor re = conv(xp, cr_, {}, ajustes(320, 0, 1)), im = conv(xp, ci_, {}, ajustes(320, 0, 1));
    const int64_t F = re.shape[2];
    Tensor p({B, F, 513});
    for (int64_t b = 0; b < B; ++b)
        for (int64_t k = 0; k < 513; ++k)
            for (int64_t f = 0; f < F; ++f) {
                // The convolution output is ordered [B, bin, frame], while matmul with melW_ [513,
                // 64] needs bins last, so the power is written transposed.
                const int64_t i = (b * 513 + k) * F + f;
                p.data[(b * F + f) * 513 + k] = re.data[i] * re.data[i] + im.data[i] * im.data[i];
            }
    Tensor e = matmul(p, melW_);
    // The clamp keeps silence finite: a zero energy becomes 1e-10, that is -100 dB, instead of
    // minus infinity.
    for (float& v : e.data) v = 10.0f * std::log10(std::max(v, 1e-10f));
    return e;
}

Tensor Cnn10::mapa(const Tensor& wav) const {
    Tensor e = logmel(wav);
    const int64_t B = e.shape[0], F = e.shape[1];
    // bn0 normalises per mel band, with the same statistics for all frames. It follows the
    // logarithm rather than a convolution, so it is applied here instead of being folded into
    // weights.
    for (int64_t i = 0; i < B * F; ++i)
        for (int64_t m = 0; m < 64; ++m) {
            float& v = e.data[i * 64 + m];
            v = (v - bn0_m_.data[m]) / std::sqrt(bn0_v_.data[m] + 1e-5f) * bn0_g_.data[m] + bn0_b_.data[m];
        }
    // Frames and bands become the height and width of a one-channel image. Each block halves both,
    // so the 64 bands end as 4.
    Tensor x = e.reshaped({B, 1, F, 64});
    for (const auto& b : bloques_) x = b.forward(x);
    return x;
}

Tensor Cnn10::forward(const Tensor& wav) const {
    const Tensor x = mapa(wav);
    const int64_t B = x.shape[0], C = x.shape[1], T = x.shape[2], M = x.shape[3];
    Tensor h({B, C});
    for (int64_t b = 0; b < B; ++b)
        for (int64_t c = 0; c < C; ++c) {
            // Bands are averaged first, then the time axis is reduced to its maximum plus its
            // mean. Frame means 1, 3 and 2 give 3 + 2 = 5.
            float maximo = -INFINITY, suma = 0.0f;
            for (int64_t t = 0; t < T; ++t) {
                const float* p = x.ptr() + ((b * C + c) * T + t) * M;
                float s = 0.0f;
                for (int64_t m = 0; m < M; ++m) s += p[m];
                s /= static_cast<float>(M);
                maximo = std::max(maximo, s);
                suma += s;
            }
            h.data[b * C + c] = maximo + suma / static_cast<float>(T);
        }
    // The sigmoid scores each tag independently, so several can be high at once and a row need not
    // sum to 1.
    return sigmoid(linear(relu(linear(h, fc1_w_, fc1_b_)), fc_w_, fc_b_));
}

Pesos renombrar_habla(Pesos pesos) {
    Pesos out;
    for (auto& [nombre, a] : pesos) {
        std::string n = nombre;
        // Removes each occurrence, 9 being the length of "backbone.". This precedes the
        // comparisons below, which expect names without it.
        for (size_t i; (i = n.find("backbone.")) != std::string::npos;) n.erase(i, 9);
        // The network takes no such counter, and the strict loading would reject it as a leftover.
        if (termina(n, "num_batches_tracked")) continue;
        if (n == "logmel_extractor.melW") n = "melW";
        else if (n == "spectrogram_extractor.stft.conv_real.weight") n = "cr";
        else if (n == "spectrogram_extractor.stft.conv_imag.weight") n = "ci";
        out.emplace_back(std::move(n), std::move(a));
    }
    return out;
}

Pesos pesos_aleatorios_cnn10(uint32_t semilla) {
    std::mt19937 g(semilla);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    Pesos p;
    for (const auto& [n, f] : parametros_cnn10()) {
        Arreglo a;
        a.shape = f;
        a.f32.resize(static_cast<size_t>(element_count(f)));
        if (n == "cr" || n == "ci") {
            for (int64_t k = 0; k < 513; ++k)
                for (int64_t j = 0; j < 1024; ++j) {
                    // A periodic Hann window, divided by 1024 and not 1023: 0 at j = 0 and 1 at j
                    // = 512.
                    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(j) / 1024.0);
                    const double ang = 2 * M_PI * static_cast<double>(k * j) / 1024.0;
                    a.f32[k * 1024 + j] = static_cast<float>(n == "cr" ? w * std::cos(ang) : -w * std::sin(ang));
                }
        } else if (n == "melW") {
            for (float& v : a.f32) v = 0.02f * u(g);
        } else if (termina(n, "running_var")) {
            // Variances must stay positive for the square root: these fall between base and twice
            // base. bn0 gets larger ones because its input is in decibels.
            const float base = n.rfind("bn0", 0) == 0 ? 100.0f : 0.5f;
            for (float& v : a.f32) v = base * (1.0f + u(g));
        } else if (termina(n, "running_mean")) {
            const float s = n.rfind("bn0", 0) == 0 ? 10.0f : 0.2f;
            for (float& v : a.f32) v = s * d(g);
        } else if (f.size() == 1) {
            // One-dimensional tensors that reach this branch are normalisation gains, drawn around
            // 1, and biases, drawn around 0.
            const bool gan = termina(n, ".weight");
            for (float& v : a.f32) v = (gan ? 1.0f : 0.0f) + 0.1f * d(g);
        } else {
            const float g0 = n.rfind("fc", 0) == 0 ? 0.5f : 2.0f;  // moderate logits: probabilities away from 0 and 1
            // Scales by the inputs per output, size / f[0], so that sums keep a moderate spread:
            // for fc1, sqrt(0.5 / 512) = 0.03125.
            const float s = std::sqrt(g0 / static_cast<float>(a.f32.size() / f[0]));
            for (float& v : a.f32) v = s * d(g);
        }
        p.emplace_back(n, std::move(a));
    }
    return p;
}

std::filesystem::path ruta_pesos_habla() { return cache_modelos() / std::string(RUTA_PESOS_HABLA); }

void descargar_pesos_habla(const std::filesystem::path& destino, const base::Event* cancel) {
    const std::string url = habla_url();
    const std::string fallo = "no se han podido descargar los pesos del modelo de habla";
    if (!base::http::allowed_url(url))
        throw std::runtime_error("no se han podido descargar los pesos del modelo de habla: dirección no segura");
    std::filesystem::create_directories(destino.parent_path());
    // The partial file sits beside the destination, so the final rename stays within one directory
    // and `destino` does not appear under its name until the download is complete.
    const std::filesystem::path parcial = destino.string() + ".parcial";
    // Announced before it exists: a worker killed mid-download leaves its caller the name to remove.
    anunciar_archivo(parcial.string());
    base::announce_own_name(parcial);
    // Removes the partial file on any exit by exception while `activo` holds. It is declared
    // before `f`, so unwinding closes the file first and deletes it afterwards. The error_code
    // form keeps the destructor from throwing.
    struct Borrar {
        std::filesystem::path p;
        bool activo = true;
        ~Borrar() {
            std::error_code ec;
            if (activo) std::filesystem::remove(p, ec);
        }
    } borrar{parcial};
    std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(parcial.c_str(), "wb"), std::fclose);
    if (!f) throw std::runtime_error("no se puede escribir " + parcial.string());
    // A private type thrown from the body callback, so that a failed write is told apart from a
    // network error in the catches below.
    struct Disco {};
    base::http::Request rq;
    rq.url = url;
    rq.own_agent = false;  // the weights' host gets no header of ours
    rq.timeout_s = 86400;  // the stall limit, not the whole time, ends a slow fetch
    rq.connect_timeout_s = 60;
    rq.cancel = cancel;
    rq.on_body = [&](std::string_view d) {
        if (std::fwrite(d.data(), 1, d.size(), f.get()) != d.size()) throw Disco{};
    };
    try {
        base::http::request(rq);
    } catch (const Disco&) {
        throw std::runtime_error("no se han podido descargar los pesos del modelo de habla: no se puede escribir en el disco");
    } catch (const base::http::Cancelled&) {
        throw audio::Cancelado();
    } catch (const base::http::HttpError& e) {
        throw std::runtime_error(
            base::format("no se han podido descargar los pesos del modelo de habla (HTTP %d)", e.status));
    } catch (const base::http::NetworkError& e) {
        throw std::runtime_error(fallo + ": " + e.what());
    }
    // Closed by hand because buffered data may fail to reach the disk only at this point, and the
    // smart pointer would discard that result. release() prevents a second close.
    if (std::fclose(f.release()) != 0)
        throw std::runtime_error("no se han podido descargar los pesos del modelo de habla: no se puede escribir en el disco");
    std::filesystem::rename(parcial, destino);
    // Disarmed only after the rename succeeds; if the rename throws, the partial file is still
    // removed.
    borrar.activo = false;
}

std::shared_ptr<ModeloHabla> _modelo_habla() {
    if (auto h = _MODELO.h()) return h;
    const std::filesystem::path ruta = ruta_pesos_habla();
    std::filesystem::create_directories(ruta.parent_path());
    std::error_code ec;
    const bool completo = std::filesystem::is_regular_file(ruta, ec) && std::filesystem::file_size(ruta, ec) >= HABLA_MIN_BYTES;
    if (!completo) descargar_pesos_habla(ruta);
    auto red = std::make_shared<Cnn10>(renombrar_habla(_safetensors(ruta.string())));
    // Cached only once fully built, so a failed load leaves nothing behind and the next call tries
    // again.
    _MODELO.poner_h(red);
    return red;
}

}  // namespace ai
