// The add-on's beat tracker as the tempo tool reaches it through a worker: the answer read, a
// malformed answer refused, and a cancel that also removes the decode the killed worker left.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ai/externo.h"
#include "audio/cancel.h"
#include "base/files.h"
#include "base/threads.h"
#include "music/ia_tempo.h"
#include "music/tempo.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using music_test::Tmp;

// A worker that passes its probe and then runs `cuerpo` (shell) for any request.
struct TrabajadorFalso {
    TrabajadorFalso(const fs::path& dir, const std::string& cuerpo) {
        fs::create_directories(dir / "falso");
        ruta = dir / "falso" / "brisvane-ia";
        base::write_file(ruta, "#!/bin/sh\n[ \"$1\" = \"--probar\" ] && exit 0\n" + cuerpo + "\n");
        fs::permissions(ruta, fs::perms::owner_all);
        setenv("BRISVANE_IA_TRABAJADOR", ruta.c_str(), 1);
        ai::olvidar_disponibilidad();
        music::usar_tracker_ia(nullptr);
    }
    ~TrabajadorFalso() {
        unsetenv("BRISVANE_IA_TRABAJADOR");
        ai::olvidar_disponibilidad();
    }
    fs::path ruta;
};

void cancion(const std::string& path) {
    music_test::write_wav16(path, music_test::song(120, 6.0, 22050), 22050, 1);
}

}  // namespace

TEST(IaTempoE2E, TheWorkersAnswerIsReadAndAMalformedOneRefused) {
    Tmp tmp;
    const std::string src = tmp / "a.wav";
    cancion(src);
    {
        TrabajadorFalso w(tmp.path(), R"(echo 'R {"beats": [0.5, 1.0, 1.5], "downbeats": [0.52]}')");
        EXPECT_TRUE(music::ia_tempo_disponible());
        const auto [b, d] = music::detectar_ia(src, tmp / "t");
        EXPECT_EQ(b, (std::vector<double>{0.5, 1.0, 1.5}));
        EXPECT_EQ(d, (std::vector<double>{0.52}));
    }
    for (const char* malo : {R"(echo 'R {"beats": [0.5]}')", R"(echo 'R {"beats": [0.5], "downbeats": ["x"]}')"}) {
        TrabajadorFalso w(tmp.path(), malo);
        try {
            music::detectar_ia(src, tmp / "t");
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "la respuesta del detector de ritmo no es válida");
        }
    }
    // No add-on and no runtime here: not available.
    EXPECT_FALSE(music::ia_tempo_disponible());
}

TEST(IaTempoE2E, ACancelledWorkerLeavesNoDecodeAndTheJobNoWorkFolder) {
    Tmp tmp;
    const std::string src = tmp / "a.wav";
    cancion(src);
    const fs::path oculta = fs::path(tmp / "R") / ".brisvane_tmp";
    // The worker writes its decode, as the real one does, and is killed before it can delete it.
    TrabajadorFalso w(tmp.path(), "echo x > '" + oculta.string() + "/'$$'_tempo_ia.f32'\nexec sleep 60");
    base::Event cancel;
    std::thread vigia([&] {
        for (int i = 0; i < 12000; ++i) {
            std::error_code ec;
            bool hay = false;
            for (fs::directory_iterator it(oculta, ec), end; !ec && it != end; it.increment(ec))
                hay = hay || it->path().filename().string().ends_with("_tempo_ia.f32");
            if (hay) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        cancel.set();
    });
    EXPECT_THROW(music::marcar_cancion(src, tmp / "R", "tiempos", "25", true, nullptr, &cancel), audio::Cancelado);
    vigia.join();
    EXPECT_FALSE(fs::exists(oculta));

    // Another process's decode in the same folder is not ours to delete.
    fs::create_directories(tmp / "t");
    base::write_file(tmp.path() / "t" / "1_tempo_ia.f32", "x");
    const fs::path propio = tmp.path() / "t";
    TrabajadorFalso w2(tmp.path(), "echo x > '" + propio.string() + "/'$$'_tempo_ia.f32'\nexec sleep 60");
    base::Event c2;
    std::thread v2([&] {
        for (int i = 0; i < 12000; ++i) {
            int n = 0;
            std::error_code ec;
            for (fs::directory_iterator it(propio, ec), end; !ec && it != end; it.increment(ec)) ++n;
            if (n >= 2) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        c2.set();
    });
    EXPECT_THROW(music::detectar_ia(src, propio.string(), &c2), audio::Cancelado);
    v2.join();
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(propio), fs::directory_iterator()),
              std::vector<fs::path>{propio / "1_tempo_ia.f32"});
}
