// Film mastering's dialogue curves from per-frame speech probability and voice-band levels: the
// 4-s speech threshold, the music reduction from the voice-over-music margin, levelling towards
// the median, the covered-voice and uneven-voices notices, and the per-second interpolation.
#include <gtest/gtest.h>

#include <algorithm>

#include "audio/master_dialogos.h"

namespace {

using namespace audio;

struct Escena {
    std::vector<double> ph, Ev, Em;
};

// nf frames of silence-level rest; speech frames [a, b) with voice level ev and rest level em.
Escena escena(size_t nf) { return {std::vector<double>(nf, 0.0), std::vector<double>(nf, -120.0), std::vector<double>(nf, -120.0)}; }
void habla(Escena& e, size_t a, size_t b, double ev, double em) {
    for (size_t k = a; k < b; ++k) e.ph[k] = 0.9, e.Ev[k] = ev, e.Em[k] = em;
}

TEST(MasterDialogos, FourSecondsOfSpeechAreTreatedNotFewer) {
    for (size_t frames : {40u, 39u}) {
        Escena e = escena(200);
        habla(e, 50, 50 + frames, -30, -40);
        json avisos = json::array(), informe = json::object();
        auto c = curvas_dialogo(e.ph, e.Ev, e.Em, HOP_S, avisos, informe);
        EXPECT_EQ(std::count(c.habla.begin(), c.habla.end(), true), static_cast<long>(frames));
        if (frames == 40) {
            EXPECT_TRUE(avisos.empty()) << avisos.dump();
            EXPECT_EQ(informe["dialogos_s"], 4.0);
            EXPECT_EQ(informe["dialogos_tramos"], 1);
            EXPECT_EQ(informe["voz_igualada_max_db"], 0.0);
        } else {
            ASSERT_EQ(avisos.size(), 1u);
            EXPECT_EQ(avisos[0]["texto"].get<std::string>().rfind("No he encontrado diálogos", 0), 0u);
            EXPECT_TRUE(informe.empty());
            for (double v : c.gm_db) EXPECT_EQ(v, 0.0);
        }
    }
}

TEST(MasterDialogos, MusicDropsByWhatTheVoiceFallsShortOfSixDb) {
    // One long speech run with a steady margin: the reduction in its middle is the margin's
    // shortfall, at most 6 dB, never a boost; nothing changes away from speech.
    for (auto [margen, bajada] : {std::pair{8.0, 0.0}, {6.0, 0.0}, {3.0, -3.0}, {0.0, -6.0}, {-5.0, -6.0}}) {
        Escena e = escena(300);
        habla(e, 100, 200, -30, -30 - margen);
        json avisos = json::array(), informe = json::object();
        auto c = curvas_dialogo(e.ph, e.Ev, e.Em, HOP_S, avisos, informe);
        EXPECT_NEAR(c.gm_db[150], bajada, 1e-9) << margen;
        EXPECT_EQ(c.gm_db[20], 0.0);
        EXPECT_EQ(c.gv_db[20], 0.0);
        EXPECT_NEAR(c.wq[150], 1.0, 1e-12);
        EXPECT_EQ(c.wq[20], 0.0);
        EXPECT_GE(informe["musica_bajada_max_db"].get<double>(), -bajada);  // speech edges may drop further
        EXPECT_LE(informe["musica_bajada_max_db"].get<double>(), 6.0);
    }
}

TEST(MasterDialogos, VoicesPulledTowardsTheMedianByAtMostFourDb) {
    Escena e = escena(600);
    habla(e, 50, 150, -20, -60);   // loud voice
    habla(e, 250, 350, -28, -60);  // 8 dB softer
    habla(e, 450, 550, -24, -60);  // the median
    json avisos = json::array(), informe = json::object();
    auto c = curvas_dialogo(e.ph, e.Ev, e.Em, HOP_S, avisos, informe);
    EXPECT_NEAR(c.gv_db[100], -4.0, 1e-6);
    EXPECT_NEAR(c.gv_db[300], 4.0, 1e-6);
    EXPECT_NEAR(c.gv_db[500], 0.0, 1e-6);
    EXPECT_EQ(informe["voz_igualada_max_db"], 4.0);
    // Two thirds of the speech frames needed the full correction: the uneven-voices notice.
    ASSERT_FALSE(avisos.empty());
    EXPECT_EQ(avisos.back()["texto"].get<std::string>().rfind("Hay voces con volúmenes muy distintos", 0), 0u);
}

TEST(MasterDialogos, AtMostTwelveCoveredVoiceNotices) {
    Escena e = escena(15 * 60 + 20);
    for (size_t i = 0; i < 15; ++i) habla(e, 10 + 60 * i, 10 + 60 * i + 30, -40, -35);  // 3 s covered, 3 s apart
    json avisos = json::array(), informe = json::object();
    curvas_dialogo(e.ph, e.Ev, e.Em, HOP_S, avisos, informe);
    size_t tapada = 0;
    for (const auto& a : avisos)
        if (a["texto"].get<std::string>().find("la música tapaba la voz") != std::string::npos) ++tapada;
    EXPECT_EQ(tapada, 12u);
    EXPECT_EQ(avisos[0]["texto"], "De 0:01 a 0:04 la música tapaba la voz: se ha bajado la música en ese tramo.");
    EXPECT_EQ(avisos[0]["t"], 10 * 0.1);
    EXPECT_EQ(avisos[11]["t"], (10 + 60 * 11) * 0.1);
}

TEST(MasterDialogos, PerSecondProbabilitiesOnTheFrameGrid) {
    auto p = prob_tramas({0.0, 1.0}, 0.1, 21);
    EXPECT_EQ(p[0], 0.0);   // before 0.5 s: the first value held
    EXPECT_EQ(p[5], 0.0);
    EXPECT_NEAR(p[10], 0.5, 1e-12);
    EXPECT_EQ(p[15], 1.0);
    EXPECT_EQ(p[20], 1.0);
    EXPECT_EQ(prob_tramas({}, 0.1, 3), (std::vector<double>{0, 0, 0}));
}

}  // namespace
