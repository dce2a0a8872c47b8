#include "app/settings.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include "app/results.h"
#include "app/service_keys.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/data_dir.h"
#include "platform/folder_access.h"

namespace app {

const json AJUSTES_DEFECTO = {
    {"idioma", ""},
    {"carpeta_modo", "junto"},
    {"carpeta_fija", ""},
    {"evitar_tarjetas", true},
    {"reutilizar_copias", true},
    {"fps_defecto", "auto"},
    {"reloj_defecto", true},
    {"crear_fcpxml", true},
    {"abrir_al_terminar", false},
    {"canciones_modo", "normal"},
    {"audd_limite", 250},
};

const json AJUSTES_VALORES = {
    {"idioma", json::array({"", "es", "en", "fr", "it", "pt", "de"})},
    {"carpeta_modo", json::array({"junto", "fija"})},
    {"fps_defecto",
     json::array({"auto", "23.976", "24", "25", "29.97", "30", "50", "59.94", "60"})},
    {"canciones_modo", json::array({"normal", "fondo"})},
};

namespace {

constexpr std::string_view kFichero = "ajustes.json";
constexpr int kLimiteDefecto = 250;

using base::truth;

// Text of a secret as stored or given: "" for null, false and "" (the secret is unset).
std::string texto_secreto(const json& v) {
    if (v.is_null() || (v.is_boolean() && !v.get<bool>())) return {};
    return base::scalar_text(v).value_or(v.dump());
}

bool es_marcador(const json& v) { return v.is_string() && v.get_ref<const std::string&>() == LLAVERO; }

// A secret held in clear in the file (written so by an earlier version).
bool en_claro(const json& rec, const std::string& name) {
    auto it = rec.find(name);
    if (it == rec.end() || es_marcador(*it)) return false;
    return !texto_secreto(*it).empty();
}

// Settings fit in a few kilobytes; a larger file is not ours to load.
constexpr size_t kTopeFichero = 1 << 20;

// The file's record: anything but a regular file of at most kTopeFichero bytes holding a UTF-8
// JSON object without a byte-order mark is {} (a FIFO or a device must never block the store's
// lock, a huge file never fill the memory).
json leer_fichero(const fs::path& p) {
    try {
        std::optional<std::string> leido = base::read_regular_file(p, kTopeFichero);
        if (!leido) return json::object();
        const std::string& text = *leido;
        if (text.rfind("\xEF\xBB\xBF", 0) == 0) return json::object();
        json v = base::loads(text);
        if (v.is_object()) return v;
    } catch (const std::exception&) {
    }
    return json::object();
}

void escribir_fichero(const fs::path& p, const json& rec) {
    base::DumpOptions opt;
    opt.ensure_ascii = false;
    base::write_atomic(p, base::dumps(rec, opt), ".tmp");
}

// Python's int() of a text: optional sign, decimal digits with single "_" between them, white
// space around. Beyond the int64 range the value saturates (it is clamped afterwards anyway).
std::optional<int64_t> entero_de_texto(const std::string& s0) {
    std::string s = base::strip(s0);
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= s.size()) return std::nullopt;
    int64_t v = 0;
    bool prev_digit = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') {
            if (!prev_digit || i + 1 >= s.size()) return std::nullopt;
            prev_digit = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        prev_digit = true;
        if (v < INT64_MAX / 10) v = v * 10 + (c - '0');
    }
    return neg ? -v : v;
}

std::optional<int64_t> como_entero(const json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        if (d >= 9.2e18) return INT64_MAX;
        if (d <= -9.2e18) return INT64_MIN;
        return static_cast<int64_t>(d);
    }
    if (v.is_string()) return entero_de_texto(v.get<std::string>());
    return std::nullopt;
}

}  // namespace

struct AlmacenAjustes::Impl {
    std::function<fs::path()> dir_datos;
    std::shared_ptr<platform::SecretStore> secretos;
    std::mutex lock;
    // Secrets the secret store did not take during this run.
    std::map<std::string, std::string> en_memoria;

    // The value of a secret whose file entry is the marker.
    std::string resolver(const std::string& name) {
        if (auto it = en_memoria.find(name); it != en_memoria.end()) return it->second;
        return secretos->leer(name).value_or("");
    }

    // The value a secret has now, as a read would give it.
    std::string actual(const json& stored, const std::string& name) {
        if (auto m = en_memoria.find(name); m != en_memoria.end()) return m->second;
        auto it = stored.find(name);
        if (it == stored.end()) return {};
        if (es_marcador(*it)) return resolver(name);
        return texto_secreto(*it);
    }

    // Moves a secret held in clear into the secret store; on refusal the entry stays as it was.
    void mover_a_secretos(json& file, const std::string& name) {
        if (secretos->guardar(name, texto_secreto(file[name]))) {
            file[name] = LLAVERO;
            en_memoria.erase(name);
        }
    }
};

AlmacenAjustes::AlmacenAjustes(std::function<fs::path()> dir_datos,
                               std::shared_ptr<platform::SecretStore> secretos)
    : impl_(std::make_unique<Impl>()) {
    impl_->dir_datos = std::move(dir_datos);
    impl_->secretos = secretos ? std::move(secretos) : platform::make_no_store();
}

AlmacenAjustes::~AlmacenAjustes() = default;

void AlmacenAjustes::usar_secretos(std::shared_ptr<platform::SecretStore> secretos) {
    std::lock_guard<std::mutex> lk(impl_->lock);
    impl_->secretos = secretos ? std::move(secretos) : platform::make_no_store();
}

fs::path AlmacenAjustes::ruta() const { return impl_->dir_datos() / kFichero; }

json AlmacenAjustes::ajustes(const json& update) {
    if (!update.is_null() && !update.is_object())
        throw std::invalid_argument("los cambios de ajustes no son un registro");
    Impl& s = *impl_;
    std::lock_guard<std::mutex> lk(s.lock);
    const fs::path p = ruta();
    const json stored = leer_fichero(p);
    const bool hay_cambios = update.is_object() && !update.empty();

    bool hay_en_claro = false;
    for (std::string_view n : SECRETOS) hay_en_claro = hay_en_claro || en_claro(stored, std::string(n));

    json merged = stored;
    if (hay_cambios)
        for (auto it = update.begin(); it != update.end(); ++it) merged[it.key()] = it.value();

    if (hay_cambios || (hay_en_claro && s.secretos->disponible())) {
        json file = merged;
        for (std::string_view nv : SECRETOS) {
            const std::string name(nv);
            auto upd = hay_cambios ? update.find(name) : update.end();
            const bool pedido = hay_cambios && upd != update.end();
            // A secret keeps its file entry unless the caller changes its value: a record read
            // earlier and given back whole (a secret the store could not answer reads as "")
            // must never delete or replace what is stored.
            const std::string v = pedido ? texto_secreto(*upd) : std::string();
            const bool cambia = pedido && !es_marcador(*upd) && v != s.actual(stored, name);
            if (cambia && v.empty()) {
                s.secretos->borrar(name);
                s.en_memoria.erase(name);
                continue;  // the file keeps the empty value given
            }
            if (cambia && s.secretos->guardar(name, v)) {
                file[name] = LLAVERO;
                s.en_memoria.erase(name);
                continue;
            }
            if (cambia) s.en_memoria[name] = v;  // refused: for this run only
            // The file keeps the stored entry: never a new value in clear, and never a marker
            // for a value the secret store did not take.
            if (stored.contains(name)) {
                file[name] = stored[name];
                if (!cambia && en_claro(file, name)) s.mover_a_secretos(file, name);
            } else {
                file.erase(name);
            }
        }
        try {
            escribir_fichero(p, file);
        } catch (const std::exception&) {
            // A save the caller asked for must not look like a success; moving legacy secrets
            // on a plain read is a tidy-up that may wait for the next save.
            if (hay_cambios)
                throw ErrorAjustes(
                    base::format("No he podido guardar los ajustes en %s.", base::path_str(p)));
        }
    }

    // Resolve: a secret the store refused this run reads as given, whatever the file holds.
    for (std::string_view nv : SECRETOS) {
        const std::string name(nv);
        if (auto m = s.en_memoria.find(name); m != s.en_memoria.end()) {
            merged[name] = m->second;
            continue;
        }
        auto it = merged.find(name);
        if (it != merged.end() && es_marcador(*it)) *it = s.resolver(name);
    }
    return merged;
}

json AlmacenAjustes::ajuste(std::string_view k) {
    const std::string key(k);
    json rec = ajustes();
    if (auto it = rec.find(key); it != rec.end() && !it->is_null()) return *it;
    if (auto it = AJUSTES_DEFECTO.find(key); it != AJUSTES_DEFECTO.end()) return *it;
    return nullptr;
}

int AlmacenAjustes::limite_audd(const json& v) {
    std::optional<int64_t> n = como_entero(v.is_null() ? ajuste("audd_limite") : v);
    int64_t x = n.value_or(kLimiteDefecto);
    if (x < 1) x = 1;
    if (x > 5000) x = 5000;
    return static_cast<int>(x);
}

void AlmacenAjustes::restablecer() {
    Impl& s = *impl_;
    std::lock_guard<std::mutex> lk(s.lock);
    const fs::path p = ruta();
    const json stored = leer_fichero(p);
    json kept = json::object();
    for (auto it = stored.begin(); it != stored.end(); ++it)
        if (!AJUSTES_DEFECTO.contains(it.key())) kept[it.key()] = it.value();
    for (std::string_view nv : SECRETOS) {
        const std::string name(nv);
        if (en_claro(kept, name)) s.mover_a_secretos(kept, name);
    }
    try {
        escribir_fichero(p, kept);
    } catch (const std::exception&) {
        throw ErrorAjustes(
            base::format("No he podido guardar los ajustes en %s.", base::path_str(p)));
    }
}

AlmacenAjustes& almacen_ajustes() {
    static AlmacenAjustes store([] { return platform::dir_datos(); }, platform::make_no_store());
    return store;
}

json ajustes(const json& update) { return almacen_ajustes().ajustes(update); }
json ajuste(std::string_view k) { return almacen_ajustes().ajuste(k); }
int limite_audd(const json& v) { return almacen_ajustes().limite_audd(v); }
void restablecer_ajustes() { almacen_ajustes().restablecer(); }

json panel_ajustes(AlmacenAjustes& a) {
    json rec = AJUSTES_DEFECTO;
    json stored = a.ajustes();
    for (auto it = stored.begin(); it != stored.end(); ++it) rec[it.key()] = it.value();
    rec["carpeta_reserva"] = base::path_str(carpeta_por_defecto());
    auto sacar = [&rec](const std::string& k) {
        std::string v;
        if (auto it = rec.find(k); it != rec.end()) {
            v = texto_secreto(*it);
            rec.erase(it);
        }
        return v;
    };
    rec["audd"] = enmascarar(sacar("audd_clave"));
    for (const char* k : {"youtube_clave", "spotify_client_id"}) rec[k] = enmascarar(sacar(k));
    rec["spotify_conectado"] = !sacar("spotify_refresh").empty();
    rec.erase("spotify_refresh_cid");
    return rec;
}

json cambios_guardar(const json& body) {
    json cambios = json::object();
    if (!body.is_object()) return cambios;
    for (auto it = body.begin(); it != body.end(); ++it) {
        const std::string& k = it.key();
        auto def = AJUSTES_DEFECTO.find(k);
        if (def == AJUSTES_DEFECTO.end() || k == "carpeta_fija") continue;
        if (def->is_boolean()) {
            cambios[k] = truth(it.value());
        } else if (auto vals = AJUSTES_VALORES.find(k); vals != AJUSTES_VALORES.end()) {
            for (const json& allowed : *vals)
                if (it.value() == allowed) {
                    cambios[k] = it.value();
                    break;
                }
        }
    }
    return cambios;
}

void guardar_ajustes(const json& body, AlmacenAjustes& a) {
    json cambios = cambios_guardar(body);
    if (!cambios.empty()) a.ajustes(cambios);
}

bool guardar_clave_audd(const json& body, AlmacenAjustes& a) {
    std::string clave = texto_clave(body.is_object() ? body.value("clave", json()) : json());
    if (!clave.empty() && !clave_audd_valida(clave))
        throw base::InvalidInput("Esa clave no parece de AudD (cópiala tal cual de " +
                                 std::string(PANEL_AUDD) + ").");
    a.ajustes({{"audd_clave", clave}});
    return !clave.empty();
}

void guardar_listas(const json& body, AlmacenAjustes& a) {
    json cambios = json::object();
    if (body.is_object()) {
        if (auto it = body.find("spotify_client_id"); it != body.end()) {
            std::string cid = texto_clave(*it);
            if (!cid.empty() && !clave_spotify_valida(cid))
                throw base::InvalidInput(
                    "El «Client ID» de Spotify son 32 letras y números (cópialo de " +
                    std::string(PANEL_SPOTIFY) + ").");
            cambios["spotify_client_id"] = cid;
        }
        if (auto it = body.find("youtube_clave"); it != body.end()) {
            std::string k = texto_clave(*it);
            if (!k.empty() && !clave_youtube_valida(k))
                throw base::InvalidInput("Esa clave no parece de Google (empieza por «" +
                                         std::string(PREFIJO_YOUTUBE) + "»).");
            cambios["youtube_clave"] = k;
        }
        if (truth(body.value("spotify_desconectar", json()))) {
            cambios["spotify_refresh"] = "";
            cambios["spotify_refresh_cid"] = "";
        }
    }
    if (!cambios.empty()) a.ajustes(cambios);
}

std::string carpeta_ajustes(
    const json& body, const std::function<std::optional<std::string>(const std::string&)>& elegir,
    const std::function<bool(const fs::path&)>& escribible, AlmacenAjustes& a) {
    if (body.is_object() && truth(body.value("quitar", json()))) {
        a.ajustes({{"carpeta_fija", ""}, {"carpeta_modo", "junto"}});
        return {};
    }
    std::optional<std::string> elegida = elegir(std::string(TITULO_CARPETA));
    if (!elegida || elegida->empty()) {
        json actual = a.ajuste("carpeta_fija");
        return actual.is_string() ? actual.get<std::string>() : std::string();
    }
    std::error_code ec;
    const fs::path p = base::to_path(*elegida);
    const bool ok = fs::is_directory(p, ec) && (escribible ? escribible(p) : platform::folder_writable(p));
    if (!ok) throw base::InvalidInput("En esa carpeta no se puede escribir. Elige otra.");
    a.ajustes({{"carpeta_fija", *elegida}});
    return *elegida;
}

}  // namespace app
