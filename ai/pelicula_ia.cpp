/*
 * Scores each second of a recording for speech, first on the whole mix and then on the separated
 * voice. analizar_pelicula_ia either hands the job to the external worker or scans the mix, and
 * pays for the separation only if enough seconds pass the threshold. Both scans feed a mono reader
 * to _probs_por_segundo, and _combinar_habla merges their H and C series. habla_por_segundo
 * follows the same path when the voice file already exists.
 */
#include "ai/pelicula_ia.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "ai/habla.h"
#include "ai/separacion.h"
#include "audio/decode.h"
#include "audio/raw.h"
#include "audio/wav.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/paths.h"

namespace ai {

namespace fs = std::filesystem;

namespace {

// Maps a step's own 0 to 1 progress onto a slice of the total: with a = 0.08 and ancho = 0.84, f =
// 0.5 reports 0.50. p is called untested, so it must not be empty.
Progreso banda(const Progreso& p, double a, double ancho) {
    return [p, a, ancho](double f, const std::string& m) { p(a + ancho * f, m); };
}

// The sample rate in a WAV file's header.
int rate_wav(const std::string& path) {
    std::ifstream f(base::to_path(path), std::ios::binary);
    unsigned char h[28] = {};
    if (!f.read(reinterpret_cast<char*>(h), sizeof h) || std::string(reinterpret_cast<char*>(h), 4) != "RIFF")
        throw std::runtime_error("no es un archivo WAV: " + path);
    // Little-endian rate at offset 24, which holds when the fmt chunk comes first: bytes 80 BB 00
    // 00 give 48000. The top byte is widened to unsigned so that its shift cannot overflow an int.
    return static_cast<int>(h[24] | (h[25] << 8) | (h[26] << 16) | (static_cast<uint32_t>(h[27]) << 24));
}

json lista(const std::vector<double>& v) {
    json l = json::array();
    for (double x : v) l.push_back(x);
    return l;
}

}  // namespace

HablaCanto _habla_mezcla(const std::string& src, const std::string& tmp_dir, const base::Event* cancel,
                         const Progreso& progreso) {
    const fs::path raw = base::to_path(tmp_dir) / base::format("%d_hab.f32", static_cast<int64_t>(::getpid()));
    // Declared before decoding starts, so the file is removed even if decoding throws or is
    // cancelled. Being older than Xm, it is also destroyed after it, once the reader is gone.
    struct Borrar {
        fs::path p;
        ~Borrar() {
            std::error_code ec;
            fs::remove(p, ec);
        }
    } borrar{raw};
    const audio::Decodificado d = audio::decodificar(src, base::path_str(raw), HABLA_SR, 1, cancel);
    const audio::Raw Xm(base::path_str(raw), 1);
    const LectorMono leer = [&Xm](size_t a, size_t b) {
        return Xm(audio::rows(static_cast<long>(a), static_cast<long>(b)), 0);
    };
    ProbsSegundo r = _probs_por_segundo(leer, Xm.size(), d.rate, cancel, progreso);
    return {std::move(r.H), std::move(r.C)};
}

HablaCanto _habla_voz(const std::string& wav_voces, int ch, const base::Event* cancel, const Progreso& progreso) {
    const audio::LectorWav24 V = audio::leer_wav24(wav_voces, ch);
    const int srv = rate_wav(wav_voces);
    const LectorMono leer = lector_mono(V, ch);
    ProbsSegundo r = _probs_por_segundo(leer, V.size(), srv, cancel, progreso);
    return {std::move(r.H), std::move(r.C)};
}

std::vector<double> _combinar_habla(const std::vector<double>& Hm, const std::vector<double>& Cm,
                                    const std::vector<double>& Hv, const std::vector<double>& Cv) {
    const size_t k = std::min(Hm.size(), Hv.size());
    std::vector<double> out(k);
    for (size_t s = 0; s < k; ++s)
        out[s] = base::clip(std::min(Hm[s], Hv[s] + 0.2) - 0.5 * std::max(Cm.at(s), Cv.at(s)), 0.0, 1.0);
    return out;
}

std::vector<double> habla_por_segundo(const std::string& src, const std::string& wav_voces, int ch,
                                      const std::string& tmp_dir, const base::Event* cancel, const Progreso& progreso) {
    const Progreso p = progreso ? progreso : Progreso([](double, const std::string&) {});
    const HablaCanto m = _habla_mezcla(src, tmp_dir, cancel, banda(p, 0.0, 0.5));
    const HablaCanto v = _habla_voz(wav_voces, ch, cancel, banda(p, 0.5, 0.5));
    return _combinar_habla(m.H, m.C, v.H, v.C);
}

json analizar_pelicula_ia(const std::string& src, const std::string& carpeta, const Progreso& progreso,
                          const base::Event* cancel, double umbral, int min_s) {
    if (!ia_local() && ia_externa()) return separar_externo(src, carpeta, {}, progreso, cancel, 0, 0, "pelicula");
    const Progreso p = progreso ? progreso : Progreso([](double, const std::string&) {});
    // Must come before the mix scan, which writes its temporary file in this folder.
    fs::create_directories(base::to_path(carpeta));
    p(0.0, "Buscando dónde hablan…");
    const HablaCanto m = _habla_mezcla(src, carpeta, cancel, banda(p, 0.0, 0.08));
    std::vector<double> pre(m.H.size());
    int64_t cuenta = 0;
    for (size_t s = 0; s < pre.size(); ++s) {
        pre[s] = base::clip(m.H[s] - 0.5 * m.C.at(s), 0.0, 1.0);
        // Strictly above: a second exactly at umbral does not count.
        if (pre[s] > umbral) ++cuenta;
    }
    // Too little speech ends the job before the costly separation; the null paths show that no
    // stems were written.
    if (cuenta < min_s) {
        json r = json::object();
        r["voces"] = nullptr;
        r["musica"] = nullptr;
        r["habla"] = lista(pre);
        r["sin_dialogos"] = true;
        return r;
    }
    json r = separar_voces(src, carpeta, {src}, banda(p, 0.08, 0.84), cancel);
    const HablaCanto v = _habla_voz(r.at("voces").get<std::string>(), r.at("canales").get<int>(), cancel,
                                    banda(p, 0.92, 0.08));
    r["habla"] = lista(_combinar_habla(m.H, m.C, v.H, v.C));
    return r;
}

}  // namespace ai
