#include "app/musica_runner.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "app/jobs.h"
#include "app/restos.h"
#include "app/variantes.h"
#include "base/files.h"
#include "base/format.h"
#include "base/numbers.h"
#include "music/biblioteca.h"
#include "music/boda.h"
#include "music/sugerir.h"

namespace app {

namespace {

// The wedding's music, kept with the sync it belongs to: a later sync replaces LAST and the
// music goes with it.
struct MusicaGuardada {
    std::shared_ptr<const LastSync> de;
    json tramos = json::array();
};
std::mutex g_musica_lock;
MusicaGuardada g_musica;

void guardar_musica(std::shared_ptr<const LastSync> de, json tramos) {
    std::lock_guard<std::mutex> g(g_musica_lock);
    g_musica.de = std::move(de);
    g_musica.tramos = std::move(tramos);
}

json con_en(json tramos, const char* en, bool sin_golpes) {
    for (json& t : tramos) {
        if (sin_golpes) t.erase("golpes_tl");
        t["en"] = en;
    }
    return tramos;
}

json cuerpo(const base::Event& cancel, const std::string& carpeta, const json& items, bool usar_boda,
            const base::fs::path& trabajo) {
    const std::string tmp = trabajo.string();
    // Step 2: the wedding, read once.
    std::shared_ptr<const LastSync> last = usar_boda ? last_sync() : nullptr;
    const bool boda = last && last->job;
    // Step 3: loose files (the wedding clip an item may stand for is not used here).
    std::vector<std::string> sueltos;
    if (items.is_array() && !items.empty())
        for (const ItemSel& s : preparar(items, last_sync().get())) sueltos.push_back(s.path);
    // Step 4.
    const double fuentes = (boda ? 1.0 : 0.0) + static_cast<double>(sueltos.size());
    const double peso = carpeta.empty() ? 1.0 : 0.6;
    const double div = std::max(1.0, fuentes);
    double k = 0;

    json todos = json::array();
    json avisos = json::array();
    if (boda) {
        json t = music::musica_de_la_boda(
            *last->job, tmp, [&](double f, const std::string& m) { tool_progress(peso * f / div, m); }, &cancel, 20.0,
            &avisos);
        t = con_en(std::move(t), "boda", false);
        guardar_musica(last, t);
        for (const json& x : t) todos.push_back(x);
        k = 1;
    }
    size_t numero = 0;
    for (const std::string& path : sueltos) {
        ++numero;
        // Each file counts its own pieces of music: with several files the step says which file it is
        // in, so "1 de 1" is not read as the whole of what was chosen.
        const std::string cual =
            sueltos.size() > 1 ? "Archivo " + std::to_string(numero) + " de " + std::to_string(sueltos.size()) : std::string();
        engine::SyncResult uno;
        engine::Clip c;
        c.id = 0;
        c.path = path;
        c.name = base::fs::path(path).filename().string();
        c.info.audio = engine::AudioInfo{};
        uno.clips.push_back(std::move(c));
        uno.positions[0] = 0.0;
        uno.synced.insert(0);
        json t = music::musica_de_la_boda(
            uno, tmp, [&](double f, const std::string& m) { tool_progress(peso * (k + f) / div, cual.empty() ? m : cual + " · " + m); }, &cancel, 20.0,
            &avisos);
        for (json& x : con_en(std::move(t), "archivo", true)) todos.push_back(std::move(x));
        k += 1;
    }
    music::Biblioteca bib;
    if (!carpeta.empty())
        bib = music::analizar_biblioteca(
            carpeta, tmp, [&](double f, const std::string& m) { tool_progress(peso + (1.0 - peso) * f, m); }, &cancel,
            "", outputs_snapshot());

    json tramos = json::array();
    for (json& t : todos) {
        t["sugerencias"] = bib.entradas.empty() ? json::array() : music::sugerir(t, bib.entradas, 6);
        t.erase("golpes_tl");
        tramos.push_back(std::move(t));
    }
    json lista = json::array();
    if (tramos.empty() && !bib.entradas.empty()) {
        std::vector<size_t> idx(bib.entradas.size());
        for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
        std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
            return bib.entradas[a].second.at("bpm").get<double>() < bib.entradas[b].second.at("bpm").get<double>();
        });
        for (size_t i : idx) {
            const auto& [nombre, e] = bib.entradas[i];
            json r = json::object();
            r["nombre"] = nombre;
            r["bpm"] = e.at("bpm");
            r["tonalidad"] = e.at("tonalidad").at("nombre");
            r["camelot"] = e.at("tonalidad").at("camelot");
            r["caracter"] = e.at("caracter");
            lista.push_back(std::move(r));
        }
    }
    json malos = json::array();
    for (size_t i = 0; i < bib.malos.size() && i < 20; ++i) malos.push_back(bib.malos[i]);
    json biblioteca = json::object();
    biblioteca["carpeta"] = carpeta;
    biblioteca["canciones"] = bib.entradas.size();
    biblioteca["malos"] = std::move(malos);

    for (json& a : bib.avisos) avisos.push_back(std::move(a));
    // A file both in the wedding and among the loose files is said once.
    json unicos = json::array();
    for (json& a : avisos)
        if (std::none_of(unicos.begin(), unicos.end(), [&](const json& u) { return u["texto"] == a["texto"]; }))
            unicos.push_back(std::move(a));

    json r = json::object();
    r["tramos"] = std::move(tramos);
    r["boda"] = boda;
    r["lista"] = std::move(lista);
    r["biblioteca"] = std::move(biblioteca);
    // Files that end early were analysed as far as they decode; the notices say so.
    if (!unicos.empty()) r["avisos"] = std::move(unicos);
    return r;
}

}  // namespace

json run_musica(const base::Event& cancel, const std::string& carpeta, const json& items, bool usar_boda) {
    // Named with the process id, the form by which a later start-up knows the folder as this run's;
    // noted before it is made, so that a killed run's folder goes at the next start-up.
    base::TempDir trabajo("dravenel_mus_" + std::to_string(este_proceso()) + "_", true);
    return cuerpo(cancel, carpeta, items, usar_boda, trabajo.path());
}

json musica_guardada() {
    auto last = last_sync();
    std::lock_guard<std::mutex> g(g_musica_lock);
    if (!last || g_musica.de != last) return json::array();
    return g_musica.tramos;
}

exporter::Markers marcadores_musica() { return marcadores_de(musica_guardada()); }

exporter::Markers marcadores_de(const json& tramos) {
    exporter::Markers out;
    for (const json& t : tramos) {
        const json& key = t.at("tonalidad");
        engine::Marker m;
        m.t = t.at("ini").get<double>();
        m.name = "Música · " + base::fixed(t.at("bpm").get<double>(), 0) + " BPM · " +
                 key.at("nombre").get<std::string>();
        m.comment = "Camelot " + key.at("camelot").get<std::string>() + " · " + t.at("caracter").get<std::string>();
        out.push_back(std::move(m));
        if (!t.contains("golpes_tl")) continue;
        const json& g = t["golpes_tl"];
        int compas = 1;
        for (size_t i = 0; i < g.size(); i += 4) {
            engine::Marker b;
            b.t = g[i].get<double>();
            b.name = "Compás " + std::to_string(compas++);
            out.push_back(std::move(b));
        }
    }
    return out;
}

}  // namespace app
