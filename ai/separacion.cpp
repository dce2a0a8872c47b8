/*
 * Splits a recording into a voice track and a music track through temporary float files, so long
 * audio is never held in memory whole. separar_voces wraps separar, which hands the job to the
 * external worker or runs it here. The local run decodes the mix into X, writes the voice estimate
 * window by window into V, optionally derives speech gains from the finished V, and then writes
 * both tracks in a second pass. Guards undo files and folders when a step throws, so the order in
 * which they are declared matters.
 */
#include "ai/separacion.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "ai/externo.h"
#include "ai/habla.h"
#include "ai/modelo.h"
#include "audio/cancel.h"
#include "audio/io_util.h"
#include "audio/raw.h"
#include "audio/wav.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "engine/media.h"

namespace ai {

namespace fs = std::filesystem;

namespace {

std::mutex g_pruebas_mutex;
PruebasSeparacion g_pruebas;

// Returns a copy, so the hooks are called later without the mutex held and a running job keeps the
// set it started with.
PruebasSeparacion pruebas() {
    std::lock_guard<std::mutex> g(g_pruebas_mutex);
    return g_pruebas;
}

// The voice estimate of a window of ch channels (1 or 2): the model takes stereo, so a mono window
// goes in as two equal channels and its voice is the mean of the two returned.
std::vector<float> voz_de(const audio::Samples& w, int ch) {
    if (ch == 2) return _sep_trozo(w.data.data(), w.frames);
    std::vector<float> st(w.frames * 2);
    for (size_t i = 0; i < w.frames; ++i) st[2 * i] = st[2 * i + 1] = w.data[i];
    const std::vector<float> v = _sep_trozo(st.data(), w.frames);
    std::vector<float> m(w.frames);
    for (size_t i = 0; i < w.frames; ++i) m[i] = (v[2 * i] + v[2 * i + 1]) / 2.0f;
    return m;
}

}  // namespace

void _fijar_pruebas_separacion(PruebasSeparacion p) {
    std::lock_guard<std::mutex> g(g_pruebas_mutex);
    g_pruebas = std::move(p);
}

namespace {

json separar(const std::string& src, const std::string& carpeta, const std::vector<std::string>& originales,
             const Progreso& progreso, const base::Event* cancel, double trozo_s, double solape_s, bool solo_habla) {
    const auto t0 = std::chrono::steady_clock::now();
    // An empty progreso becomes a function that does nothing, so the steps below can call p
    // without testing it.
    const Progreso p = progreso ? progreso : Progreso([](double, const std::string&) {});
    // Absolute paths, src among them, that the new track names must avoid; the set drops
    // duplicates.
    std::set<std::string> prot;
    for (const auto& o : originales) prot.insert(base::path_str(base::absolute_path(base::to_path(o))));
    prot.insert(base::path_str(base::absolute_path(base::to_path(src))));
    const std::vector<std::string> protegidas(prot.begin(), prot.end());

    // Returns before this process creates any folder or file.
    if (!ia_local() && ia_externa())
        return separar_externo(src, carpeta, protegidas, progreso, cancel, trozo_s, solape_s, "separar",
                               json{{"solo_habla", solo_habla}});

    const int sr = SEP_SR;
    // Seconds become whole frames: the defaults of 60 s and 2 s at 44100 Hz give B = 2,646,000 and
    // O = 88,200. A negative overlap counts as none.
    const int64_t B = base::trunc_int(trozo_s * sr);
    const int64_t O = std::max<int64_t>(0, base::trunc_int(solape_s * sr));
    // With B = 0 the window end e would equal s and the window loop would never advance.
    if (B < 1) throw std::invalid_argument("el trozo de separación no llega a una muestra");
    // Share of the progress range given to the windows. With speech gating they run from 0.08 to
    // 0.93 and the gating fills 0.93 to 0.97.
    const double f_sep = solo_habla ? 0.85 : 0.9;
    const PruebasSeparacion pr = pruebas();

    // Every folder and file made here is announced first (inside the worker), so a caller that kills
    // the run removes exactly them; a results folder made here and left empty by a failure goes too.
    struct QuitarVacias {
        std::vector<std::string> carpetas;
        bool activo = true;
        ~QuitarVacias() {
            if (!activo) return;
            // Goes backwards so that, with parents listed first, an inner folder is removed before
            // the one holding it, which is empty only then.
            for (auto it = carpetas.rbegin(); it != carpetas.rend(); ++it) {
                std::error_code ec;
                fs::remove(base::to_path(*it), ec);  // only an empty folder goes
            }
        }
    } vacias{crear_carpetas(carpeta)};
    const fs::path tmp = base::to_path(carpeta) / ".dravenel_tmp";
    crear_carpetas(base::path_str(tmp));
    const std::string nombre_mix = audio::sello_trabajo() + "_sep.f32";
    const std::string raw_mix = base::path_str(tmp / nombre_mix);
    const std::string raw_voz = base::path_str(tmp / (nombre_mix.substr(0, nombre_mix.size() - 4) + "v.f32"));
    anunciar_archivo(raw_mix);
    anunciar_archivo(raw_voz);
    // Declared after vacias and so destroyed before it: the working files must be gone by the time
    // the results folder is tested for being empty.
    audio::LimpiezaTrabajo limpieza{{base::to_path(raw_mix), base::to_path(raw_voz)}, tmp};
    // Declared after the clean-up guard: an unfinished writer aborts (deletes its ".parcial") first.
    std::unique_ptr<audio::WavNuevo> w_voz, w_mus;

    p(0.0, "Leyendo el audio…");
    const std::optional<engine::ProbeInfo> info = engine::probe(engine::find_tool("ffprobe"), src);
    // Only a source probed as exactly one channel stays mono. A failed probe or a source with more
    // than two channels is decoded as stereo.
    const int ch = (info && info->audio && info->audio->channels == 1) ? 1 : 2;
    const audio::Decodificado d = pr.decodificar ? pr.decodificar(src, raw_mix, sr, ch, cancel)
                                                 : audio::decodificar(src, raw_mix, sr, ch, cancel);
    const size_t n = d.frames;
    const audio::Raw X(raw_mix, ch);

    // Both the disk and the WAV format must take the results before hours of work start.
    const double need = static_cast<double>(n) * ch * 10 + 200000000.0;
    const int64_t libre = pr.espacio_libre ? pr.espacio_libre(carpeta) : base::free_space(base::to_path(carpeta));
    // A negative free space means it is not known, and the job goes on without this check.
    if (libre >= 0 && static_cast<double>(libre) < need)
        throw base::InvalidInput(base::format("no hay espacio en el disco (hacen falta %.1f GB libres)", need / 1e9));
    audio::comprobar_wav24(n, ch);

    p(0.05, "Cargando el modelo de separación…");
    _modelo();

    const std::string voz = audio::nombre_nuevo(carpeta, src, "voces Brisvane", protegidas);
    // The voice file does not exist yet, so its name has to be reserved by hand or the search for
    // a music name could not take it into account.
    std::vector<std::string> prot_mus = protegidas;
    prot_mus.push_back(base::path_str(base::absolute_path(base::to_path(voz))));
    const std::string mus = audio::nombre_nuevo(carpeta, src, "música Brisvane", prot_mus);

    const audio::Raw V(raw_voz, ch, n);

    // Linear ramp from 0 to 1 with both ends included: O = 5 gives 0, 0.25, 0.5, 0.75, 1. An
    // overlap of one frame keeps the single 0, which also avoids dividing by O - 1 = 0.
    std::vector<float> fade(static_cast<size_t>(std::max<int64_t>(1, O)), 0.0f);
    if (O > 1)
        for (int64_t j = 0; j < O; ++j)
            fade[static_cast<size_t>(j)] = static_cast<float>(static_cast<double>(j) / static_cast<double>(O - 1));

    const size_t Bz = static_cast<size_t>(B), Oz = static_cast<size_t>(O);
    const size_t C = static_cast<size_t>(ch);
    std::vector<float> cola;  // frames x ch: the last window's right margin
    for (size_t s = 0; s < n;) {
        audio::chk(cancel);
        // The model sees the core [s, e) plus up to O frames of context on each side, cut at the
        // ends of the recording. With the defaults the second window has s = 2,646,000, a =
        // 2,557,800 and b = 5,380,200.
        const size_t a = s > Oz ? s - Oz : 0;
        const size_t b = std::min(n, s + Bz + Oz);
        const size_t e = std::min(n, s + Bz);
        const audio::Samples w = X[audio::rows(static_cast<long>(a), static_cast<long>(b))];
        const std::vector<float> est = voz_de(w, ch);
        // Drops the context: est starts at frame a, so the core begins s - a frames into it, and
        // each frame holds C interleaved values.
        std::vector<float> nucleo(est.begin() + static_cast<long>((s - a) * C), est.begin() + static_cast<long>((e - a) * C));
        const size_t filas = e - s;
        if (!cola.empty()) {
            // The last core may be shorter than the overlap, and the saved margin may have been
            // cut by the end of the recording, so the blend covers only frames that both have.
            const size_t k = std::min({Oz, filas, cola.size() / C});
            for (size_t j = 0; j < k; ++j)
                for (size_t c = 0; c < C; ++c)
                    nucleo[j * C + c] = cola[j * C + c] * (1.0f - fade[j]) + nucleo[j * C + c] * fade[j];
        }
        // Keeps this window's estimate of the frames just after e, which are the first frames of
        // the next core. Blending two estimates of the same frames hides the seam between windows.
        if (e < n) {
            const size_t hasta = std::min(est.size() / C, e - a + Oz);
            cola.assign(est.begin() + static_cast<long>((e - a) * C), est.begin() + static_cast<long>(hasta * C));
        } else {
            cola.clear();
        }
        V.write(audio::rows(static_cast<long>(s), static_cast<long>(e)), nucleo);
        s = e;
        const double fr = static_cast<double>(e) / static_cast<double>(n);
        p(0.08 + f_sep * fr, base::format("Separando voces y música… %d %%", base::trunc_int(100.0 * fr)));
    }

    // Stays unset without solo_habla, and the voice is then written as estimated. The gains are
    // computed over the complete V, so this cannot move into the window loop.
    std::optional<std::vector<float>> g;
    if (solo_habla)
        g = mascara_habla(V, n, sr, cancel, [&](double f, const std::string& m) {
            p(0.08 + f_sep + (0.89 - f_sep) * f, m);
        });

    p(0.97, "Guardando las pistas…");
    anunciar_archivo(voz + ".parcial");
    w_voz = std::make_unique<audio::WavNuevo>(voz, sr, ch, n);
    anunciar_archivo(mus + ".parcial");
    w_mus = std::make_unique<audio::WavNuevo>(mus, sr, ch, n);
    // This pass needs no context or blending; the window size only bounds how much is read at
    // once.
    for (size_t s = 0; s < n;) {
        audio::chk(cancel);
        const size_t e = std::min(n, s + Bz);
        const auto r = audio::rows(static_cast<long>(s), static_cast<long>(e));
        audio::Samples v = V[r];
        if (g) {
            const std::vector<float> gan = _ganancia_muestras(*g, s, e, sr);
            for (size_t j = 0; j < v.frames; ++j)
                for (size_t c = 0; c < C; ++c) v.data[j * C + c] *= gan[j];
        }
        audio::Samples m = X[r];
        // Subtracts the voice after its gain, so whatever the gating removes from the voice stays
        // in the music and the two still add up to the mix.
        for (size_t i = 0; i < m.data.size(); ++i) m.data[i] -= v.data[i];
        w_voz->escribir(v);
        w_mus->escribir(m);
        s = e;
    }
    w_voz->terminar();
    w_mus->terminar();
    w_voz.reset();
    w_mus.reset();
    // Cleared only once both tracks are finished; an exception before this point still removes the
    // folders made here if they are empty.
    vacias.activo = false;

    p(1.0, "Hecho");
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    json r = json::object();
    r["origen"] = src;
    r["voces"] = voz;
    r["musica"] = mus;
    r["nombre_voces"] = base::base_name(base::to_path(voz));
    r["nombre_musica"] = base::base_name(base::to_path(mus));
    r["segundos"] = static_cast<double>(n) / sr;
    r["tiempo_s"] = base::round_to(t, 1);
    r["rate"] = sr;
    r["canales"] = ch;
    r["dispositivo"] = _MODELO.disp().value_or("cpu");
    // A recording that stops early is separated as far as it goes; the notice says where.
    if (d.cortado) r["avisos"] = json::array({{{"t", static_cast<double>(n) / sr}, {"texto", audio::aviso_cortado(src, d)}}});
    return r;
}

}  // namespace

json separar_voces(const std::string& src, const std::string& carpeta, const std::vector<std::string>& originales,
                   const Progreso& progreso, const base::Event* cancel, double trozo_s, double solape_s,
                   bool solo_habla) {
    try {
        return separar(src, carpeta, originales, progreso, cancel, trozo_s, solape_s, solo_habla);
    } catch (const base::FileError& e) {
        // A working file that could not be written stands for the voice track the user asked for.
        std::set<std::string> prot;
        for (const auto& o : originales) prot.insert(base::path_str(base::absolute_path(base::to_path(o))));
        prot.insert(base::path_str(base::absolute_path(base::to_path(src))));
        audio::detail::nombrar_resultado(e, base::to_path(carpeta) / ".dravenel_tmp",
                                         audio::nombre_nuevo(carpeta, src, "voces Brisvane", {prot.begin(), prot.end()}));
        // Rethrows the caught exception itself, so its concrete type is kept.
        throw;
    }
}

}  // namespace ai
