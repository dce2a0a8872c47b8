// Film mastering's dialogue treatment and mixing pass.
#include "audio/master_dialogos.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "audio/cancel.h"
#include "audio/decode.h"
#include "audio/master_eq.h"
#include "audio/master_series.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/paths.h"

namespace audio {

namespace fs = std::filesystem;

namespace {

// Turns the separated voice and a per-second speech probability into gain curves, then applies
// them to the film's sound. analizar_dialogos runs first: it puts the voice on disk with the
// film's length, measures voice and remainder per frame, and has curvas_dialogo turn those levels
// into decibel curves plus a weight. mezclar then reads that result with the same frame length and
// interpolates the curves at each sample. If no voice came back, the curves stay zero and mezclar
// passes the film through unchanged.
const char* const SIN_DIALOGOS =
    "No he encontrado diálogos (sólo música o canciones): se ha ajustado el volumen final y nada más.";
const char* const VOCES_DISTINTAS =
    "Hay voces con volúmenes muy distintos: se han igualado lo posible sin que se note. Revisa en el "
    "montaje las más flojas.";

json aviso(const json& t, const std::string& texto) { return json{{"t", t}, {"texto", texto}}; }

long tramas(double s, double hop) { return static_cast<long>(base::trunc_int(s / hop)); }

// The level measurement may yield a frame more or less than nf, while curvas_dialogo indexes every
// list up to nf - 1. An empty list becomes -120 dB throughout, which is below the speech gate.
std::vector<double> alargar(std::vector<double> v, size_t nf) {
    if (v.empty()) v.push_back(-120.0);
    if (v.size() > nf) v.resize(nf);
    while (v.size() < nf) v.push_back(v.back());
    return v;
}

// Linear interpolation of values at frame positions 0 ... nf - 1 (ends held) at sample i / H.
double en_muestra(const std::vector<double>& fp, size_t i, size_t H) {
    // With H = 4800, sample 7200 gives t = 1.5 and j = 1, so the result is halfway between fp[1]
    // and fp[2]. fp must not be empty.
    const double t = static_cast<double>(i) / static_cast<double>(H);
    const size_t j = i / H;
    if (j + 1 >= fp.size()) return fp.back();
    return fp[j] + (fp[j + 1] - fp[j]) * (t - static_cast<double>(j));
}

}  // namespace

std::vector<double> prob_tramas(const std::vector<double>& hs, double hop, size_t nf) {
    if (hs.empty()) return std::vector<double>(nf, 0.0);
    std::vector<double> xp(hs.size()), x(nf);
    // Each value sits at the middle of its second: with hop 0.1, frame 10 (1.0 s) is the average
    // of hs[0] and hs[1].
    for (size_t j = 0; j < hs.size(); ++j) xp[j] = static_cast<double>(j) + 0.5;
    for (size_t k = 0; k < nf; ++k) x[k] = static_cast<double>(k) * hop;
    return base::interp(x, xp, hs);
}

CurvasDialogo curvas_dialogo(const std::vector<double>& ph, const std::vector<double>& Ev,
                             const std::vector<double>& Em, double hop, json& avisos, json& informe) {
    const size_t nf = ph.size();
    CurvasDialogo c;
    c.gv_db.assign(nf, 0.0);
    c.gm_db.assign(nf, 0.0);
    c.wq.assign(nf, 0.0);
    std::vector<bool> habla(nf);
    // A frame needs both a high enough probability and an audible voice band; otherwise
    // near-silence in the stem would be levelled as if it were speech.
    for (size_t k = 0; k < nf; ++k) habla[k] = ph[k] > UMBRAL_HABLA && Ev[k] > -55.0;
    habla = limpiar_mascara(habla, tramas(0.8, hop), tramas(0.6, hop));
    c.habla = habla;
    const size_t nh = static_cast<size_t>(std::count(habla.begin(), habla.end(), true));
    // Short speech leaves all three curves at zero and the report untouched, though the mask is
    // already stored. Going on also guarantees nh > 0, which the median and the final division
    // need.
    if (static_cast<double>(nh) * hop < 4.0) {
        avisos.push_back(aviso(nullptr, SIN_DIALOGOS));
        return c;
    }
    std::vector<double> pa(nf), pb(nf);
    for (size_t k = 0; k < nf; ++k) {
        // Non-speech frames carry zero power and zero weight, so dividing the two smoothed lists
        // averages over speech only. If half the weight around a frame is speech at power 0.01,
        // 0.005 / 0.5 still reads -20 dB rather than -23.
        pa[k] = habla[k] ? std::pow(10.0, Ev[k] / 10.0) : 0.0;
        pb[k] = habla[k] ? 1.0 : 0.0;
    }
    const double k3 = static_cast<double>(tramas(3.0, hop));
    const std::vector<double> A = suavizar(pa, k3), B = suavizar(pb, k3);
    std::vector<double> Evs(nf), en_habla;
    for (size_t k = 0; k < nf; ++k) {
        // The floors keep the division and the logarithm finite where no speech is near.
        Evs[k] = 10.0 * std::log10(A[k] / std::max(B[k], 1e-06) + 1e-12);
        if (habla[k]) en_habla.push_back(Evs[k]);
    }
    // The median sets the film's own typical speech level as the goal, so a few shouts or whispers
    // barely move it.
    const double ref_v = base::median(en_habla);
    std::vector<double> gv(nf, 0.0), d(nf), gm(nf, 0.0);
    // With a reference of -20 dB, speech at -26 dB asks for +6 dB and gets +4; pauses keep 0.
    for (size_t k = 0; k < nf; ++k)
        if (habla[k]) gv[k] = std::clamp(ref_v - Evs[k], -IGUALAR_MAX_DB, IGUALAR_MAX_DB);
    // The margin over the remainder counts the levelling gain, so a voice already raised needs
    // less ducking.
    for (size_t k = 0; k < nf; ++k) d[k] = Ev[k] + gv[k] - Em[k];
    const std::vector<double> dif = suavizar(d, static_cast<double>(tramas(1.0, hop)));
    // A smoothed margin of 2 dB gives a 4 dB cut, one of -3 dB stops at the 6 dB limit, and one of
    // 10 dB gives 0: the music is never raised.
    for (size_t k = 0; k < nf; ++k)
        if (habla[k]) gm[k] = std::clamp(dif[k] - VOZ_SOBRE_MUSICA_DB, -BAJADA_MAX_DB, 0.0);
    gm = min_ventana(gm, static_cast<double>(tramas(0.6, hop)));

    std::vector<bool> tapada(nf);
    // The notices judge the sound as it came, before levelling, and at most twelve are added.
    for (size_t k = 0; k < nf; ++k) tapada[k] = habla[k] && (Ev[k] - Em[k] < 0);
    tapada = limpiar_mascara(tapada, tramas(2.0, hop), tramas(1.0, hop));
    const auto tr = tramos(tapada, hop);
    for (size_t i = 0; i < tr.size() && i < 12; ++i)
        avisos.push_back(aviso(tr[i].first, base::format("De %s a %s la música tapaba la voz: se ha bajado la "
                                                         "música en ese tramo.",
                                                         hhmmss(tr[i].first), hhmmss(tr[i].second))));

    size_t bajada = 0, llenas = 0;
    double gm_min = 0, gv_max = 0;
    // These figures come from the curves before their last smoothing. Only cuts deeper than 1 dB
    // count as lowered time.
    for (size_t k = 0; k < nf; ++k) {
        if (gm[k] < -1) ++bajada;
        gm_min = k == 0 ? gm[k] : std::min(gm_min, gm[k]);
        if (habla[k]) {
            gv_max = std::max(gv_max, std::fabs(gv[k]));
            if (std::fabs(gv[k]) >= IGUALAR_MAX_DB - 0.1) ++llenas;
        }
    }
    informe["dialogos_s"] = base::round_to(static_cast<double>(nh) * hop, 1);
    informe["dialogos_tramos"] = tramos(habla, hop).size();
    informe["musica_bajada_s"] = base::round_to(static_cast<double>(bajada) * hop, 1);
    // Adding 0.0 turns the negative zero of an uncut film into plain zero.
    informe["musica_bajada_max_db"] = base::round_to(-gm_min, 1) + 0.0;
    informe["voz_igualada_max_db"] = base::round_to(gv_max, 1);
    // The notice appears when over 30 % of speech frames sit within 0.1 dB of the levelling limit.
    if (static_cast<double>(llenas) / static_cast<double>(nh) > 0.3) avisos.push_back(aviso(nullptr, VOCES_DISTINTAS));

    // This last smoothing turns the steps at speech edges into ramps, for the gains and the
    // clarity weight alike.
    c.gv_db = suavizar(gv, static_cast<double>(tramas(0.5, hop)));
    c.gm_db = suavizar(gm, static_cast<double>(tramas(0.4, hop)));
    c.wq = suavizar(pb, static_cast<double>(tramas(0.4, hop)));
    return c;
}

Dialogo analizar_dialogos(const ServiciosIA& ia, const std::string& src, const std::string& sep_dir, const Raw& X,
                          double sr, size_t n, const std::string& rawV, const ProgresoMaster& p,
                          const base::Event* cancel, json& avisos, json& informe) {
    Dialogo out;
    const double hop = HOP_S;
    // mezclar derives the same H from HOP_S; if the two differed, the curves would drift against
    // the sound. The extra frame in nf gives the last samples a right-hand neighbour to
    // interpolate towards.
    const size_t H = static_cast<size_t>(base::trunc_int(hop * sr));
    const size_t nf = n / H + 1;
    json r = ia.pelicula(src, sep_dir, [&p](double f, const std::string& m) { p(0.03 + 0.55 * f, m); }, cancel);
    chk(cancel);
    // A missing or non-string answer reads as empty, so it takes the same path as a film without
    // voice.
    auto texto = [&r](const char* k) -> std::string {
        return r.is_object() && r.contains(k) && r[k].is_string() ? r[k].get<std::string>() : "";
    };
    const std::string voces = texto("voces");
    if (voces.empty()) {
        avisos.push_back(aviso(nullptr, SIN_DIALOGOS));
        out.curvas.gv_db.assign(nf, 0.0);
        out.curvas.gm_db.assign(nf, 0.0);
        out.curvas.wq.assign(nf, 0.0);
        return out;
    }
    p(0.6, "Preparando la voz…");
    decodificar(voces, rawV, static_cast<int>(sr), 2, cancel);
    // The stems go only after the voice is decoded; a failed removal is ignored.
    for (const std::string& f : {voces, texto("musica")}) {
        std::error_code ec;
        if (!f.empty()) fs::remove(base::to_path(f), ec);
    }
    {
        const fs::path pv = base::to_path(rawV);
        // A frame is two 4-byte floats, hence 8 bytes. The length is forced before the file is
        // opened as Raw, so voice and film rows line up for subtraction.
        const uintmax_t want = static_cast<uintmax_t>(n) * 8;
        if (fs::file_size(pv) != want) fs::resize_file(pv, want);  // zeros when it grows
    }
    out.V = std::make_unique<Raw>(rawV, 2);
    out.hay_voz = true;

    std::vector<double> hs;
    // A non-numeric entry becomes 0 instead of being dropped, which would shift all later seconds.
    if (r.contains("habla") && r["habla"].is_array())
        for (const auto& v : r["habla"]) hs.push_back(v.is_number() ? v.get<double>() : 0.0);
    const std::vector<double> ph = prob_tramas(hs, hop, nf);
    const Raw& V = *out.V;
    auto leer_v = [&V](size_t a, size_t b) { return V[rows(static_cast<long>(a), static_cast<long>(b))]; };
    // The remainder is film minus voice, the same signal mezclar ducks, so the levels measured
    // here match what is mixed.
    auto leer_resta = [&X, &V](size_t a, size_t b) {
        Samples x = X[rows(static_cast<long>(a), static_cast<long>(b))];
        Samples v = V[rows(static_cast<long>(a), static_cast<long>(b))];
        for (size_t i = 0; i < x.data.size() && i < v.data.size(); ++i) x.data[i] -= v.data[i];
        return x;
    };
    const std::vector<double> Ev = alargar(bandas_tramas(leer_v, sr, hop, n, cancel), nf);
    const std::vector<double> Em = alargar(bandas_tramas(leer_resta, sr, hop, n, cancel), nf);
    out.curvas = curvas_dialogo(ph, Ev, Em, hop, avisos, informe);
    return out;
}

void mezclar(const Raw& X, const Dialogo& d, double sr, const Raw& Y, const std::vector<Bloque>& bl,
             const ProgresoMaster& p, const base::Event* cancel) {
    const size_t H = static_cast<size_t>(base::trunc_int(HOP_S * sr));
    const auto& cv = d.curvas;
    for (size_t i = 0; i < bl.size(); ++i) {
        chk(cancel);
        const auto& b = bl[i];
        // The window a to b is wider than or equal to the kept rows s to e, giving the equaliser
        // context at the block edges.
        Samples x = X[rows(static_cast<long>(b.a), static_cast<long>(b.b))];
        Samples y;
        if (!d.hay_voz) {
            y = std::move(x);
        } else {
            Samples v = (*d.V)[rows(static_cast<long>(b.a), static_cast<long>(b.b))];
            const size_t rws = x.frames;
            std::vector<float> gv(rws), gm(rws), w(rws);
            float wmax = 0;
            for (size_t r = 0; r < rws; ++r) {
                // Positions count from the start of the film, not of the block, so the gains
                // continue smoothly across blocks.
                gv[r] = static_cast<float>(std::pow(10.0, en_muestra(cv.gv_db, b.a + r, H) / 20.0));
                gm[r] = static_cast<float>(std::pow(10.0, en_muestra(cv.gm_db, b.a + r, H) / 20.0));
                w[r] = static_cast<float>(en_muestra(cv.wq, b.a + r, H));
                wmax = std::max(wmax, w[r]);
            }
            Samples m = x;
            // The remainder must be taken before the voice is equalised. With zero gains and zero
            // weight, both parts then add back to the film, up to rounding.
            for (size_t k = 0; k < m.data.size(); ++k) m.data[k] = x.data[k] - v.data[k];
            // The equaliser is skipped for blocks where its weight never exceeds 0.01.
            if (wmax > 0.01f) {
                Samples vq = eq_voz(v, sr);
                for (size_t r = 0; r < rws; ++r)
                    for (size_t c = 0; c < 2; ++c) {
                        float& s = v.data[r * 2 + c];
                        s = s + (vq.data[r * 2 + c] - s) * w[r];
                    }
            }
            y = std::move(x);
            for (size_t r = 0; r < rws; ++r)
                for (size_t c = 0; c < 2; ++c)
                    y.data[r * 2 + c] = v.data[r * 2 + c] * gv[r] + m.data[r * 2 + c] * gm[r];
        }
        // With a = 1000, s = 1500 and e = 3000, rows 500 to 2000 of the window are written.
        const size_t k0 = b.s - b.a, k1 = b.e - b.a;
        Y.write(rows(static_cast<long>(b.s), static_cast<long>(b.e)), y.data.data() + k0 * 2, (k1 - k0) * 2);
        const double f = static_cast<double>(i + 1) / static_cast<double>(bl.size());
        p(0.62 + 0.12 * f, base::format("Mezclando… %d %%", 100.0 * f));
    }
}

}  // namespace audio
