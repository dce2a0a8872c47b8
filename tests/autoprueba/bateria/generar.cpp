/*
 * Builds five synthetic recordings whose right answers are known in advance, plus the manifest
 * that states them. A case makes a scene, passes it through _room separately for the recorder and
 * for the cameras, and cuts camera takes out of the result with tramo. The second at which a take
 * is cut goes into the manifest through archivo as its expected start, so sound and answer must be
 * changed together. The cases share one seeded generator, and the manifest is written only after
 * all their files.
 */
#include "bateria/generar.h"

#include <filesystem>
#include <fstream>

#include "autoprueba/senales.h"
#include "autoprueba/video.h"
#include "base/files.h"
#include "base/json.h"

namespace bateria {

namespace fs = std::filesystem;
using autoprueba::FS;
using base::json;

namespace {

// Cuts len seconds of x starting at second a and scales them by g. Only the end is clamped to the
// size of x, so a must not lie beyond it; a take that runs past the end comes out shorter.
std::vector<float> tramo(const std::vector<float>& x, double a, double len, float g = 0.8f) {
    const size_t i0 = static_cast<size_t>(a * FS), i1 = std::min(x.size(), static_cast<size_t>((a + len) * FS));
    std::vector<float> y(x.begin() + static_cast<std::ptrdiff_t>(i0), x.begin() + static_cast<std::ptrdiff_t>(i1));
    for (auto& v : y) v *= g;
    return y;
}

// Resamples s to k times as many samples by linear interpolation, as a recorder whose clock runs
// fast would store the same scene: with k = 1.0004, 10000 samples become 10004.
std::vector<float> acelerar(const std::vector<float>& s, double k) {
    const size_t n = static_cast<size_t>(static_cast<double>(s.size()) * k);
    std::vector<float> r(n);
    for (size_t i = 0; i < n; ++i) {
        const double p = static_cast<double>(i) / k;
        const size_t j = static_cast<size_t>(p);
        // The last positions may have no right-hand neighbour to interpolate with, so they repeat
        // the final sample. An empty s gives n = 0 and never gets here.
        r[i] = j + 1 >= s.size() ? s.back() : static_cast<float>(s[j] + (s[j + 1] - s[j]) * (p - static_cast<double>(j)));
    }
    return r;
}

// start is a json rather than a number so that a file with no right position can carry null. An
// empty nota leaves the key out altogether.
json archivo(const std::string& f, const std::string& expect, json start, const std::string& nota = "") {
    json a = {{"file", f}, {"expect", expect}, {"start", start}};
    if (!nota.empty()) a["nota"] = nota;
    return a;
}

}  // namespace

void generar(const std::string& carpeta) {
    const fs::path base = carpeta;
    json casos = json::array();
    // The fixed seed gives every run the same starting state; all five cases use this one
    // generator.
    autoprueba::Rng rng(7);

    // 1: short, for repeatability.
    {
        const fs::path d = base / "corto";
        fs::create_directories(d);
        const auto s = autoprueba::_scene_len(rng, 40);
        autoprueba::_write_wav((d / "GRAB.WAV").string(), autoprueba::_room(s, rng, 4, 0.003, 10));
        // Seconds 10 to 30 of the scene, which is why the manifest expects this clip at 10.
        autoprueba::_write_video((d / "CAM1.MP4").string(), tramo(autoprueba::_room(s, rng, 15, 0.01, 0), 10, 20), 25, "aac");
        casos.push_back({{"nombre", "corto"}, {"descripcion", "grabadora y una cámara"},
                         {"grupos", {{"Grabadora", {"GRAB.WAV"}}, {"Cam", {"CAM1.MP4"}}}},
                         {"archivos", {archivo("GRAB.WAV", "sync", 0), archivo("CAM1.MP4", "sync", 10)}}});
    }
    // 2: long enough that its sync takes seconds (the cancel lands mid-job).
    {
        const fs::path d = base / "largo";
        fs::create_directories(d);
        const auto s = autoprueba::_scene_len(rng, 240);
        autoprueba::_write_wav((d / "GRAB.WAV").string(), autoprueba::_room(s, rng, 4, 0.003, 10));
        const auto cam = autoprueba::_room(s, rng, 15, 0.01, 0);
        json archivos = {archivo("GRAB.WAV", "sync", 0)};
        json lista = json::array();
        for (int i = 0; i < 4; ++i) {
            const std::string n = "C" + std::to_string(i + 1) + ".WAV";
            // The takes start at 10, 65, 120 and 175 s and last 50 s, leaving 5 s between them;
            // the last ends at 225 s, inside the 240 s scene.
            autoprueba::_write_wav((d / n).string(), tramo(cam, 10 + 55.0 * i, 50));
            lista.push_back(n);
            archivos.push_back(archivo(n, "sync", 10 + 55.0 * i));
        }
        casos.push_back({{"nombre", "largo"}, {"descripcion", "cuatro minutos con cuatro tomas"},
                         {"grupos", {{"Grabadora", {"GRAB.WAV"}}, {"Cam", lista}}}, {"archivos", archivos}});
    }
    // 3: a recorder 400 ppm fast over more than 300 s.
    {
        const fs::path d = base / "deriva";
        fs::create_directories(d);
        const auto s = autoprueba::_scene_len(rng, 320);
        // Only the recorder's signal is stretched; the cameras below are cut from the unstretched
        // scene. At 400 ppm, what happens at second 240 of the scene sits about 96 ms later in the
        // recorder's file.
        autoprueba::_write_wav((d / "GRAB.WAV").string(), autoprueba::_room(acelerar(s, 1.0004), rng, 4, 0.003, 10));
        const auto cam = autoprueba::_room(s, rng, 15, 0.01, 0);
        json archivos = {archivo("GRAB.WAV", "sync", 0)};
        json lista = json::array();
        // Spread over the scene so that the drift differs from take to take; with 60 s each, the
        // last one ends at 300 s of 320.
        const double inicios[] = {10, 120, 240};
        for (int i = 0; i < 3; ++i) {
            const std::string n = "A00" + std::to_string(i + 1) + ".MP4";
            autoprueba::_write_video((d / n).string(), tramo(cam, inicios[i], 60), 25, "aac");
            lista.push_back(n);
            archivos.push_back(archivo(n, "sync", inicios[i]));
        }
        casos.push_back({{"nombre", "deriva"}, {"descripcion", "grabadora con el reloj 400 ppm rápido"},
                         {"grupos", {{"Grabadora", {"GRAB.WAV"}}, {"Cam A", lista}}}, {"archivos", archivos},
                         {"deriva_ppm", 400}});
    }
    // 4: files that must not be placed, an unreadable one, and one that may go either way.
    {
        const fs::path d = base / "raros";
        fs::create_directories(d);
        const auto s = autoprueba::_scene_len(rng, 60);
        // A second, independent scene: OTRA.WAV is made from it and so has no true place against
        // GRAB.WAV.
        const auto otra = autoprueba::_scene_len(rng, 30);
        autoprueba::_write_wav((d / "GRAB.WAV").string(), autoprueba::_room(s, rng, 4, 0.003, 10));
        const auto cam = autoprueba::_room(s, rng, 15, 0.01, 0);
        autoprueba::_write_wav((d / "CAM.WAV").string(), tramo(cam, 20, 30));
        autoprueba::_write_wav((d / "OTRA.WAV").string(), autoprueba::_room(otra, rng, 10, 0.01, 0));
        // Plain text under a video name: the file exists but holds no media. The temporary stream
        // closes it at the end of the statement.
        std::ofstream(d / "ROTO.MP4", std::ios::binary) << "esto no es un vídeo";
        // Three seconds from second 40, which also lie inside CAM.WAV's span of 20 to 50 s.
        autoprueba::_write_wav((d / "CORTO.WAV").string(), tramo(cam, 40, 3));
        casos.push_back({{"nombre", "raros"}, {"descripcion", "sonido ajeno, archivo roto y toma corta"},
                         {"grupos", {{"Grabadora", {"GRAB.WAV"}}, {"Cam", {"CAM.WAV", "OTRA.WAV", "ROTO.MP4", "CORTO.WAV"}}}},
                         {"archivos", {archivo("GRAB.WAV", "sync", 0), archivo("CAM.WAV", "sync", 20),
                                       archivo("OTRA.WAV", "nosync", nullptr, "otra boda"), archivo("ROTO.MP4", "ilegible", nullptr),
                                       archivo("CORTO.WAV", "sync_o_nosync", 40)}}});
    }
    // 5: more files than a 64-descriptor limit leaves room for at once.
    {
        const fs::path d = base / "muchos";
        fs::create_directories(d);
        const auto s = autoprueba::_scene_len(rng, 200);
        autoprueba::_write_wav((d / "GRAB.WAV").string(), autoprueba::_room(s, rng, 4, 0.003, 10));
        const auto cam = autoprueba::_room(s, rng, 15, 0.01, 0);
        json archivos = {archivo("GRAB.WAV", "sync", 0)};
        json grupos = {{"Grabadora", {"GRAB.WAV"}}};
        // Four cameras of ten takes each; the takes of one camera never overlap.
        for (int g = 0; g < 4; ++g) {
            json lista = json::array();
            for (int i = 0; i < 10; ++i) {
                // Takes of one camera start 18 s apart and last 12 s, so 6 s stay free between
                // them, while the 4.5 s shift makes neighbouring cameras overlap: M00 covers 5 to
                // 17 s and M10 9.5 to 21.5 s. The last take, M39, ends at 192.5 s of 200.
                const double t = 5 + 4.5 * g + 18.0 * i;
                const std::string n = "M" + std::to_string(g) + std::to_string(i) + ".WAV";
                autoprueba::_write_wav((d / n).string(), tramo(cam, t, 12), 1);
                lista.push_back(n);
                archivos.push_back(archivo(n, "sync", t));
            }
            grupos["Cam " + std::to_string(g + 1)] = lista;
        }
        casos.push_back({{"nombre", "muchos"}, {"descripcion", "cuarenta tomas cortas en cuatro cámaras"},
                         {"grupos", grupos}, {"archivos", archivos}});
    }
    base::DumpOptions o;
    o.ensure_ascii = false;
    o.indent = 1;
    // Must stay the last write: the tests take the presence of this file as the sign that the
    // battery is complete.
    base::write_file(base / "manifiesto.json", base::dumps(json{{"version", 1}, {"casos", casos}}, o));
}

}  // namespace bateria
