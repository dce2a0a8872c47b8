/*
 * Rates how much separating voices from music would help a recording, by measuring up to six short
 * excerpts. valorar_separacion takes each start from inicio_muestra, reads a mono excerpt, runs
 * the model on it and treats what is left after removing the voices as music. _db and _bandas turn
 * these signals into one record per excerpt, and juzgar_separacion derives the grade and the
 * warnings from those records alone. When the runtime is not in this process but an external one
 * is available, the whole job goes to separar_externo instead.
 */
#include "ai/valorar.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <optional>

#include "ai/modelo.h"
#include "audio/cancel.h"
#include "audio/fragmento.h"
#include "base/fft.h"
#include "base/format.h"
#include "base/numbers.h"
#include "engine/media.h"

namespace ai {

// Pure digital silence gives -120 dB, because 1e-12 keeps the logarithm finite. With n = 0 the
// result is NaN, so a test such as _db(x) > -55 is false.
double _db(const float* x, size_t n) {
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * static_cast<double>(x[i]);
    const double m = n ? s / static_cast<double>(n) : std::nan("");
    return 10.0 * std::log10(m + 1e-12);
}

std::pair<double, double> _bandas(const std::vector<float>& x, int sr) {
    const size_t N = x.size();
    std::vector<double> w(N);
    for (size_t i = 0; i < N; ++i) {
        // A single sample gets weight 1, since N - 1 would be a division by zero.
        const double h = N > 1 ? 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(N - 1)) : 1.0;
        w[i] = static_cast<double>(x[i]) * h;
    }
    // The two divisors start at 1e-12, so an empty or silent excerpt gives 0 for both ratios and
    // not 0/0.
    double total = 1e-12, voz = 1e-12, lf = 0, hf = 0;
    if (N > 0) {
        const std::vector<std::complex<double>> X = base::rfft(w);
        for (size_t k = 0; k < X.size(); ++k) {
            const double P = std::norm(X[k]);
            // Bin k lies at k * sr / N Hz. A 6 s excerpt has bins 1/6 Hz apart, so bin 720 is
            // exactly 120 Hz and no longer counts as low.
            const double f = static_cast<double>(k) * sr / static_cast<double>(N);
            total += P;
            if (f > 300 && f < 3000) voz += P;
            if (f < 120) lf += P;
            if (f > 4000 && f < 10000) hf += P;
        }
    }
    return {lf / total, hf / voz};
}

// Spreads the starts from 6% to 94% of the length. For 100 s, excerpt 0 starts at 6 s, excerpt 1
// at 23.6 s and excerpt 5 at 94 s; for 50 s, excerpt 5 would start at 47 s and is held to 44 s so
// that 6 s still fit. At 12 s or less, or an unknown length of 0, the start is 0 for each i.
double inicio_muestra(int i, double dur) {
    double ss = 0.0;
    if (dur > 2 * VAL_DUR) ss = dur * (0.06 + 0.88 * i / std::max(1, VAL_MUESTRAS - 1));
    return std::max(0.0, std::min(ss, dur - VAL_DUR));
}

json juzgar_separacion(const json& trozos) {
    if (!trozos.is_array() || trozos.empty())
        return json{{"nota", "mala"}, {"avisos", json::array({"Casi todo es silencio: no hay nada que separar."})},
                    {"trozos", json::array()}};
    const size_t n = trozos.size();
    size_t con_musica = 0, con_voces = 0, mezcla = 0, golpes = 0;
    std::vector<double> hf, tot;
    for (const auto& t : trozos) {
        const double voz = t.at("voz").get<double>(), mus = t.at("mus").get<double>();
        // Both levels are relative to the whole excerpt, so -10 dB means a tenth of its energy.
        // With voz -3 and mus -4 both hold and the excerpt counts as a mixture.
        const bool m = mus > -10, v = voz > -10;
        con_musica += m;
        con_voces += v;
        mezcla += (m && v);
        // Only excerpts where the voice holds over about a quarter of the energy (-6 dB) take part
        // in the muffled-voice test, so that music does not decide it.
        if (voz > -6) hf.push_back(t.at("hf").get<double>());
        if (t.at("lf").get<double>() > 0.6) ++golpes;
        tot.push_back(t.at("tot").get<double>());
    }
    // Without a voice-led excerpt, 1.0 stands in and the muffled warning cannot appear.
    if (hf.empty()) hf.push_back(1.0);
    std::stable_sort(hf.begin(), hf.end());
    std::stable_sort(tot.begin(), tot.end());
    const bool apagada = hf[hf.size() / 2] < 0.001;
    // With six excerpts, two give 0.33 and raise the warning; one gives 0.17 and does not.
    const bool muchos_golpes = static_cast<double>(golpes) / static_cast<double>(n) >= 0.3;
    const bool baja = tot[n / 2] < -48;

    std::string nota = "buena";
    json avisos = json::array();
    // The order matters: when neither music nor voices are found, only the music warning is given.
    if (con_musica == 0) {
        nota = "regular";
        avisos.push_back("Casi no hay música en esta grabación: separar apenas cambiará nada.");
    } else if (con_voces == 0) {
        nota = "regular";
        avisos.push_back("Casi no hay voces en esta grabación: la pista de voces saldrá casi vacía.");
    } else if (mezcla > 0) {
        avisos.push_back("Hay voces con música de fondo: aquí es donde más ayuda separar.");
    }
    if (apagada) {
        // This lowers the grade one step from whatever the music and voice tests left. The two
        // tests below only turn "buena" into "regular", so "mala" can come only from here.
        nota = nota == "buena" ? "regular" : "mala";
        avisos.push_back(
            "La voz suena apagada (micro tapado por la ropa o lejos): la IA quitará la música, pero no puede "
            "devolver la nitidez.");
    }
    if (muchos_golpes) {
        if (nota == "buena") nota = "regular";
        avisos.push_back("Hay muchos golpes o viento (graves fuertes): la IA no los quita y se quedarán en las voces.");
    }
    if (baja) {
        if (nota == "buena") nota = "regular";
        avisos.push_back("Está grabada muy baja de volumen: las voces separadas tendrán más ruido.");
    }
    json r = json::object();
    r["nota"] = nota;
    r["avisos"] = avisos;
    r["trozos"] = trozos;
    r["musica_pct"] = static_cast<int64_t>(base::round_half_even(100.0 * static_cast<double>(con_musica) / static_cast<double>(n)));
    r["voz_pct"] = static_cast<int64_t>(base::round_half_even(100.0 * static_cast<double>(con_voces) / static_cast<double>(n)));
    return r;
}

json valorar_separacion(const std::string& src, const Progreso& progreso, const base::Event* cancel) {
    if (!ia_local() && ia_externa()) return separar_externo(src, "", {}, progreso, cancel, 0, 0, "valorar");
    const Progreso p = progreso ? progreso : Progreso([](double, const std::string&) {});

    double dur = 0.0;
    if (const std::optional<engine::ProbeInfo> info = engine::probe(engine::find_tool("ffprobe"), src)) dur = info->duration;
    // Written as a negated test so that a NaN length becomes 0 too.
    if (!(dur > 0)) dur = 0.0;

    p(0.0, "Cargando el modelo de separación…");
    _modelo();

    json trozos = json::array();
    for (int i = 0; i < VAL_MUESTRAS; ++i) {
        // Cancel is looked at once per excerpt, so it takes effect before the next one starts.
        audio::chk(cancel);
        double ss = inicio_muestra(i, dur);
        std::vector<float> x;
        bool ok = false;
        for (int intento = 0; intento < 3; ++intento) {
            // Each retry moves 20 s on, up to the last start that fits: in 100 s, 6 becomes 26 and
            // then 46, while 94 stays at 94.
            if (intento > 0) ss = std::min(ss + 20.0, std::max(0.0, dur - VAL_DUR));
            try {
                x = audio::fragmento(src, ss, VAL_DUR, SEP_SR).first;
            } catch (...) {
                x.clear();
            }
            // An excerpt needs at least 2 s of samples and a level above -55 dB to be measured.
            if (x.size() >= 2 * static_cast<size_t>(SEP_SR) && _db(x) > -55) {
                ok = true;
                break;
            }
        }
        if (!ok) continue;
        const size_t n = x.size();
        std::vector<float> st(2 * n);
        // The model input is interleaved stereo, so each mono sample is written to both channels.
        for (size_t j = 0; j < n; ++j) st[2 * j] = st[2 * j + 1] = x[j];
        const std::vector<float> out = _sep_trozo(st.data(), n);
        std::vector<float> v(n), m(n);
        for (size_t j = 0; j < n; ++j) {
            v[j] = (out[2 * j] + out[2 * j + 1]) / 2.0f;
            // Music is the remainder, so v + m gives back x and both levels can be compared with
            // tot.
            m[j] = x[j] - v[j];
        }
        const double tot = _db(x);
        const auto [lf, hf] = _bandas(x, SEP_SR);
        json t = json::object();
        t["ss"] = base::round_to(ss, 1);
        t["tot"] = tot;
        t["voz"] = _db(v) - tot;
        t["mus"] = _db(m) - tot;
        t["lf"] = lf;
        t["hf"] = hf;
        trozos.push_back(std::move(t));
        if (dur > 0 && trozos.size() == static_cast<size_t>(VAL_MUESTRAS)) break;
        p(static_cast<double>(i + 1) / VAL_MUESTRAS, base::format("Escuchando la grabación… %d de %d", i + 1, VAL_MUESTRAS));
    }
    return juzgar_separacion(trozos);
}

}  // namespace ai
