// The music side of the accuracy bench: for every song given, the tempo job's classic detection
// (beats, bars, tempo figures) and the music panel's analysis (tempo, key), one JSON line each,
// for bench/precision/correr.sh to score against the truth and against aubio.
#include <filesystem>
#include <iostream>
#include <string>

#include "audio/arrays.h"
#include "base/json.h"
#include "music/analisis.h"
#include "music/tempo.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc < 3) {
        std::cerr << "uso: bench_precision_musica <carpeta de trabajo> <canción>...\n";
        return 2;
    }
    const std::string tmp = argv[1];
    fs::create_directories(tmp);
    for (int i = 2; i < argc; ++i) {
        const std::string ruta = argv[i];
        base::json r = base::json::object();
        r["archivo"] = fs::path(ruta).filename().string();
        try {
            // The job's own path: the song read from its work file in blocks.
            const music::Deteccion d = music::detectar_basico_archivo(ruta, tmp);
            auto [x, sr] = music::leer_mono(ruta, 22050, tmp);
            const music::CifrasTempo c = music::cifras_tempo(d.beats);
            const base::json a = music::analizar_musica(audio::Samples::mono(x), sr);
            r["beats"] = d.beats;
            r["downbeats"] = d.downbeats;
            r["bpm_trabajo"] = c.bpm;
            r["variacion"] = c.variacion;
            r["tempo_variable"] = c.variable;
            r["bpm_panel"] = a.at("bpm");
            r["tonalidad"] = a.at("tonalidad").at("nombre");
            r["confianza_tonalidad"] = a.at("tonalidad").at("confianza");
        } catch (const std::exception& e) {
            r["error"] = e.what();
        }
        std::cout << base::dumps(r) << "\n";
    }
    return 0;
}
