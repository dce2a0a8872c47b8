/*
 * Gathers sound sources from the wedding and the added files, has them searched for songs, and
 * leaves the outcome in a CSV, in the job's result and in shared song keys for later requests. The
 * keys are stored together with the sync snapshot that run_canciones takes before searching, and
 * canciones_last compares that snapshot with the current one. Publishing comes after the CSV is
 * written, so a search that throws leaves the previous keys in place.
 */
#include "app/canciones_runner.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <set>

#include "app/results.h"
#include "app/settings.h"
#include "app/variantes.h"
#include "audio/fragmento.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "engine/media.h"
#include "songs/agrupar.h"


namespace app {

namespace {

// Guards g_de and g_canciones, which must change together: new songs paired with an old sync would
// be judged by the wrong one.
std::mutex g_lock;
std::shared_ptr<const LastSync> g_de;  // the sync the song keys belong to
std::shared_ptr<const CancionesLast> g_canciones;

// The added files that can be used, absolute and in item order.
std::vector<std::string> archivos_de(const json& items, const LastSync* last) {
    std::vector<std::string> out;
    for (const auto& s : preparar(items, last)) out.push_back(s.path);
    return out;
}

std::string fecha_hoy() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the local tm, so a call on another thread cannot overwrite it.
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%d-%m-%Y", &tm);
    return buf;
}

}  // namespace

// Wedding clips go in first and tomados holds the paths already used. A file that is both a clip
// and an added item therefore stays the clip's source, with its timeline position, and a path
// shared by several clips is searched once.
std::pair<std::vector<songs::FuenteCancion>, bool> _fuentes_canciones(const json& items, bool usar_boda) {
    std::vector<songs::FuenteCancion> fuentes;
    std::set<std::string> tomados;
    auto last = last_sync();
    // The raw pointer is valid as long as last is held. It stays null without a finished job, and
    // the returned flag is then false even if usar_boda was true.
    const engine::SyncResult* boda = usar_boda && last && last->job ? last->job.get() : nullptr;
    if (boda) {
        for (const auto& c : boda->clips) {
            if (!c.has_audio() || tomados.count(c.path)) continue;
            tomados.insert(c.path);
            songs::FuenteCancion f;
            f.path = c.path;
            f.duracion = c.duration();
            f.nombre = c.name;
            f.inicio = audio::hora_inicio(c.info);
            auto it = boda->positions.find(c.id);
            if (it != boda->positions.end()) f.pos_tl = it->second;
            fuentes.push_back(std::move(f));
        }
    }
    if (items.is_array() && !items.empty()) {
        const auto ffprobe = engine::find_tool("ffprobe");
        for (const auto& p : archivos_de(items, last.get())) {
            if (tomados.count(p)) continue;
            auto info = engine::probe(ffprobe, p);
            // Files that cannot be probed or have no sound are skipped quietly; the error below
            // comes when no source at all is left.
            if (!info || !info->audio) continue;
            tomados.insert(p);
            songs::FuenteCancion f;
            f.path = p;
            f.duracion = info->duration;
            f.nombre = base::base_name(base::to_path(p));
            f.inicio = audio::hora_inicio(*info);
            fuentes.push_back(std::move(f));
        }
    }
    if (fuentes.empty()) throw base::InvalidInput("Añade archivos con sonido o usa la boda sincronizada.");
    return {std::move(fuentes), boda != nullptr};
}

std::shared_ptr<const CancionesLast> canciones_last() {
    auto last = last_sync();
    std::lock_guard<std::mutex> g(g_lock);
    // Compares the snapshots by identity, so a new sync of the same files also retires the keys.
    // With no sync either then or now both are null, and the keys of a files-only search remain
    // valid.
    if (!g_canciones || g_de != last) return nullptr;
    return g_canciones;
}

std::string ruta_csv_canciones(bool boda, const std::vector<songs::FuenteCancion>& fuentes) {
    auto last = last_sync();
    if (boda && last)
        return base::path_str(base::to_path(last->dir) / base::to_path(last->name + " - canciones Brisvane.csv"));
    // front() needs at least one source, which _fuentes_canciones ensures by throwing on an empty
    // list.
    const std::string carpeta = base::path_str(base::to_path(fuentes.front().path).parent_path());
    return base::path_str(dir_resultados(carpeta) / "Brisvane - canciones.csv");
}

std::string csv_libre(const std::string& path) {
    std::error_code ec;
    std::string p = path;
    // The length test comes first because size() - 4 would wrap around on a shorter path.
    const std::string sin = path.size() >= 4 && path.compare(path.size() - 4, 4, ".csv") == 0
                                ? path.substr(0, path.size() - 4)
                                : path;
    for (int n = 2; std::filesystem::exists(base::to_path(p), ec) && !is_output(p); ++n)
        p = base::format("%s %d.csv", sin, n);
    return p;
}

json run_canciones(const base::Event& cancel, const json& items, bool usar_boda, const std::string& modo,
                   int limite, const songs::Servicios& s) {
    json aj = almacen_ajustes().ajustes();
    const std::string clave = aj.contains("audd_clave") && aj["audd_clave"].is_string()
                                  ? base::strip(aj["audd_clave"].get<std::string>())
                                  : std::string();
    // Taken before the search: if a sync finishes meanwhile, the keys are published under the
    // older snapshot and canciones_last does not return them.
    auto last = last_sync();
    auto [fuentes, boda] = _fuentes_canciones(items, usar_boda);
    // The limit is forced into 1 to 5000 here as well, so 0 becomes 1 and 9000 becomes 5000.
    songs::ResultadoBusqueda res = songs::reconocer(
        fuentes, clave, [](double f, const std::string& m) { tool_progress(f, m); }, &cancel, 4,
        modo == "fondo" ? "fondo" : "normal", std::clamp(limite, 1, 5000), s);
    auto& [seguras, rec] = res;
    const std::string csv = csv_libre(ruta_csv_canciones(boda, fuentes));
    // The CSV lists doubtful songs along with the confirmed ones, while the published keys take
    // the confirmed ones alone.
    std::vector<json> todas = seguras;
    if (rec.contains("dudosas"))
        for (const auto& d : rec["dudosas"]) todas.push_back(d);
    // Orders by hour, then file, then second within the file. "~" sorts after digits, so songs
    // without an hour come last, and the stable sort keeps confirmed songs ahead of doubtful ones
    // on a tie.
    std::stable_sort(todas.begin(), todas.end(), [](const json& a, const json& b) {
        auto hora = [](const json& c) {
            std::string h = songs::texto(c, "hora");
            return h.empty() ? std::string("~") : h;
        };
        auto ka = std::make_tuple(hora(a), songs::texto(a, "archivo"), a.value("en_archivo_s", int64_t{0}));
        auto kb = std::make_tuple(hora(b), songs::texto(b, "archivo"), b.value("en_archivo_s", int64_t{0}));
        return ka < kb;
    });
    songs::guardar_csv(todas, csv);
    // Once registered, the file counts as this run's own, so csv_libre lets a later search reuse
    // the name instead of moving on to " 2.csv".
    add_outputs({csv});
    auto nuevo = std::make_shared<CancionesLast>();
    nuevo->canciones = boda ? json(seguras) : json::array();
    nuevo->lista_canciones = json(seguras);
    nuevo->lista_csv = csv;
    nuevo->lista_nombre = boda && last && !last->name.empty() ? "Boda " + last->name
                                                               : "Canciones de la boda (" + fecha_hoy() + ")";
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_de = last;
        g_canciones = nuevo;
    }
    json r = json::object();
    r["canciones"] = seguras;
    r["csv"] = csv;
    r["csv_name"] = base::base_name(base::to_path(csv));
    r["boda"] = boda;
    // Copied last, so a key of the search record wins over one of the same name set above.
    for (auto it = rec.begin(); it != rec.end(); ++it) r[it.key()] = it.value();
    return r;
}

}  // namespace app
