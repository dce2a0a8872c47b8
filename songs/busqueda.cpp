/*
 * Runs a song search by reading snippets of audio, asking the recognition service about them and
 * grouping the answers into songs. Both modes hand their snippets to a thread pool, where each
 * task reads audio, reserves a query from a shared counter and returns an answer or nothing. The
 * calling thread collects answers between passes and uses them to choose what to ask next. The
 * error lists and the counter are shared with the workers, so the pool is closed before the final
 * record is built. Confirmed songs are returned directly, while doubtful ones go into that record.
 */
#include "songs/busqueda.h"

#include <atomic>
#include <future>
#include <mutex>
#include <optional>

#include "audio/fragmento.h"
#include "base/format.h"
#include "base/http_client.h"
#include "base/text.h"
#include "songs/agrupar.h"
#include "songs/confirmacion.h"
#include "songs/consulta.h"
#include "songs/contador.h"
#include "songs/plan.h"
#include "songs/rescate.h"

namespace songs {

namespace {

// Error lists shared by the workers: each append and each read is indivisible.
struct Listas {
    // Guards both lists. errores gathers ordinary failures and the search goes on; one entry in
    // fallo is enough to stop further queries.
    std::mutex m;
    std::vector<std::string> errores;
    std::vector<std::string> fallo;
    void error(std::string e) {
        std::lock_guard<std::mutex> g(m);
        errores.push_back(std::move(e));
    }
    void rechazo(std::string e) {
        std::lock_guard<std::mutex> g(m);
        fallo.push_back(std::move(e));
    }
    bool rechazada() {
        std::lock_guard<std::mutex> g(m);
        return !fallo.empty();
    }
};

// The search's pool: tasks started in submission order, results taken in that order. Leaving
// by any way (an error, a cancel) first tells pending tasks to give up, then joins every thread.
class Pozo {
public:
    explicit Pozo(int hilos) : pool_(static_cast<size_t>(std::max(1, hilos))) {}
    ~Pozo() { abandonar.store(true); }  // the pool's own destructor joins after this
    // Tasks hold references to tareas and una, so this must not return or throw while one may
    // still run. Results keep the order of tareas whichever task finishes first.
    template <typename T>
    std::vector<T> correr(const std::vector<json>& tareas, const std::function<T(const json&)>& una) {
        std::vector<std::future<T>> fs;
        fs.reserve(tareas.size());
        for (const auto& t : tareas) {
            auto p = std::make_shared<std::promise<T>>();
            fs.push_back(p->get_future());
            pool_.submit([this, p, &t, &una] {
                try {
                    // An abandoned task still fulfils its promise, with an empty value, so whoever
                    // waits on its future is released.
                    if (abandonar.load()) p->set_value(T{});
                    else p->set_value(una(t));
                } catch (...) {
                    p->set_exception(std::current_exception());
                }
            });
        }
        std::vector<T> out;
        out.reserve(fs.size());
        try {
            for (auto& f : fs) out.push_back(f.get());
        } catch (...) {
            // The flag goes up before the wait, so queued tasks end quickly and only those already
            // running are waited for. Futures already read are no longer valid and are skipped.
            // The flag is never lowered, so this pool can do no more real work.
            abandonar.store(true);
            for (auto& f : fs)
                if (f.valid()) f.wait();
            throw;
        }
        return out;
    }
    // Declared before pool_ on purpose: members are destroyed in reverse order, so the flag
    // outlives the threads that read it.
    std::atomic<bool> abandonar{false};

private:
    base::ThreadPool pool_;
};

// Where both have a key, the value from r replaces the one from c.
json copia_con(const json& c, const json& r) {
    json h = c;
    for (auto it = r.begin(); it != r.end(); ++it) h[it.key()] = it.value();
    return h;
}

std::vector<std::string> primeros5(const std::vector<std::string>& v) {
    return std::vector<std::string>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(5, v.size())));
}

int contar_reconocidos(const std::vector<json>& hechos) {
    int n = 0;
    for (const auto& h : hechos) n += reconocido(h) ? 1 : 0;
    return n;
}

const char* VACIO = "no hay audio en ese tramo";

// Reads snippet c of its source; a failure (an empty snippet included: nothing empty is paid for)
// goes to errores as "<nombre>: <text>", the text cut to `corte` characters (0: whole), and gives
// none.
std::optional<std::pair<std::vector<float>, int>> leer_fragmento(const Servicios& s,
                                                                 const std::vector<FuenteCancion>& fuentes,
                                                                 const json& c, Listas& listas, size_t corte) {
    // This lookup sits outside the try, so a bad source index ends the search as an exception
    // instead of becoming a line in errores.
    const auto& f = fuentes.at(static_cast<size_t>(c.at("fuente").get<int64_t>()));
    try {
        auto r = s.leer(f.path, c.at("ss").get<double>(), c.at("dur").get<double>());
        if (r.first.empty()) throw std::runtime_error(VACIO);
        return r;
    } catch (const std::exception& e) {
        listas.error(base::format("%s: %s", f.nombre, corte ? base::cp_left(e.what(), corte) : std::string(e.what())));
        return std::nullopt;
    }
}

// The search record: the eight keys, in the normal search's order or with modo second (deep).
json registro(std::vector<json>& dudosas, const _Contador& cnt, int presupuesto, const char* modo,
              const std::vector<json>& hechos, const Listas& listas) {
    json rec = json::object();
    rec["dudosas"] = dudosas;
    if (std::string(modo) == "fondo") rec["modo"] = modo;
    rec["consultas"] = cnt.enviadas();
    rec["fallidas"] = cnt.fallidas();
    rec["limite"] = presupuesto;
    if (std::string(modo) == "normal") rec["modo"] = modo;
    rec["reconocidos"] = contar_reconocidos(hechos);
    // The lists are read here without their lock, which holds because both searches call this
    // after their pool has been destroyed and its threads joined.
    rec["errores"] = primeros5(listas.errores);
    // The first rejection takes precedence; the counter's own notice is used only when there was
    // none.
    rec["aviso_clave"] = listas.fallo.empty() ? cnt.aviso() : listas.fallo.front();
    return rec;
}

}  // namespace

Servicios servicios_reales() {
    return Servicios{[](const std::string& p, double ss, double dur) { return audio::fragmento(p, ss, dur); },
                     [](std::span<const float> x, int sr, const std::string& clave) { return consultar(x, sr, clave); }};
}

ResultadoBusqueda reconocer(const std::vector<FuenteCancion>& fuentes, const std::string& clave,
                            const Progreso& progreso, const base::Event* cancel, int hilos, const std::string& modo,
                            int presupuesto, const Servicios& s) {
    if (modo == "normal") return _reconocer_normal(fuentes, clave, progreso, cancel, hilos, presupuesto, s);
    return _reconocer_a_fondo(fuentes, clave, progreso, cancel, hilos, presupuesto, s);
}

// Works in small batches so that answers from one batch can rule out snippets in the next. Once
// the batches end, part of the budget may go to checking what was heard.
ResultadoBusqueda _reconocer_normal(const std::vector<FuenteCancion>& fuentes, const std::string& clave,
                                    const Progreso& progreso, const base::Event* cancel, int hilos, int presupuesto,
                                    const Servicios& s) {
    if (clave.empty()) throw SinClave(FALTA_CLAVE);
    const Progreso p = progreso ? progreso : Progreso([](double, const std::string&) {});
    std::vector<json> orden = plan_normal(fuentes, p, cancel);
    std::vector<json> hechos;
    Listas listas;
    // oidos holds the times already chosen and sonando the spans where a known song is probably
    // still playing. Only the calling thread touches them, between batches, so they need no lock.
    std::vector<double> oidos;
    std::vector<std::pair<double, double>> sonando;
    _Contador cnt(presupuesto);
    size_t pos = 0;

    std::function<std::optional<json>(const json&)> una = [&](const json& c) -> std::optional<json> {
        base::http::CancelScope alcance(cancel);  // a cancel ends a query under way at once
        auto leido = leer_fragmento(s, fuentes, c, listas, 100);
        if (!leido) return std::nullopt;
        const auto& [x, sr] = *leido;
        // The query is reserved after the read, so an unreadable snippet uses none of the budget,
        // and the rejection test comes first so that a refused key reserves nothing.
        if (listas.rechazada() || !cnt.reservar()) return std::nullopt;
        try {
            json r = s.consultar(x, sr, clave);
            cnt.resultado(true);
            return copia_con(c, r);
        } catch (const base::http::Cancelled&) {
            return std::nullopt;  // the user's cancel, not a failure of the service
        } catch (const SinClave& e) {
            // Recording the rejection makes waiting tasks return before they query and stops the
            // batch loop.
            listas.rechazo(e.what());
            cnt.resultado(false, e.what());
        } catch (const std::exception& e) {
            std::string t = base::cp_left(e.what(), 120);
            listas.error(t);
            cnt.resultado(false, t);
        }
        return std::nullopt;
    };
    // A snippet without a clock can't be compared with the others, so it is always accepted.
    auto libre = [&](const json& c) {
        auto r = real(c, "reloj");
        if (!r) return true;
        for (double o : oidos)
            if (std::fabs(*r - o) < HUECO_NORMAL) return false;
        for (const auto& [a, b] : sonando)
            if (a <= *r && *r <= b) return false;
        return true;
    };
    {
        Pozo pozo(hilos);
        while (pos < orden.size() && cnt.quedan() > 0 && !listas.rechazada()) {
            if (cancel && cancel->is_set()) throw Cancelado();
            std::vector<json> lote;
            // Two snippets per thread at most, and never more than the budget left: with 4
            // threads, 20 queries left give a batch of 8 and 5 left give 5.
            const size_t tope = static_cast<size_t>(std::min(2 * std::max(1, hilos), cnt.quedan()));
            while (pos < orden.size() && lote.size() < tope) {
                // The position moves on even for a rejected snippet, so each one is considered
                // once.
                const json& c = orden[pos++];
                if (!libre(c)) continue;
                lote.push_back(c);
                // Noted on selection, not on answer, so snippets of the same batch also keep their
                // distance. The time stays taken even if the query fails.
                if (auto r = real(c, "reloj")) oidos.push_back(*r);
            }
            auto res = pozo.correr<std::optional<json>>(lote, una);
            for (auto& r : res) {
                if (!r) continue;
                if (reconocido(*r)) {
                    if (auto reloj = real(*r, "reloj")) {
                        auto tc = real(*r, "tc");
                        auto dc = real(*r, "dur_cancion");
                        // Estimates when the song began and blocks 80% of its length, taking 150 s
                        // if the length is missing or zero. A hit at 1000 with tc 40 and no length
                        // blocks 960 to 1080; the last fifth stays open for whatever follows.
                        const double ini = *reloj - (tc && *tc != 0 ? *tc : 0.0);
                        const double dur = dc && *dc != 0 ? *dc : 150.0;
                        sonando.emplace_back(ini, ini + 0.8 * dur);
                    }
                }
                hechos.push_back(std::move(*r));
            }
            // Batches cover progress from 0.25 to 0.95: with 30 queries sent of 60, this reports
            // 0.6.
            p(0.25 + 0.7 * cnt.enviadas() / std::max(1, presupuesto),
              base::format("Preguntando a AudD… %d de %d como mucho", cnt.enviadas(), presupuesto));
        }
        // Cancelled tasks return nothing instead of throwing, so the loop can end normally after a
        // cancel; this keeps the checking pass from starting.
        if (cancel && cancel->is_set()) throw Cancelado();
        if (!listas.rechazada() && cnt.quedan() > 0) {
            std::vector<json> extra = confirmar(fuentes, hechos);
            // Checks get at most a tenth of the budget, rounded down: 60 allows 6, and 9 allows
            // none. Each one must still reserve its query from what is left.
            const size_t n = static_cast<size_t>(std::max(0, presupuesto / 10));
            if (extra.size() > n) extra.resize(n);
            auto res = pozo.correr<std::optional<json>>(extra, una);
            for (auto& r : res)
                if (r) hechos.push_back(std::move(*r));
        }
    }
    if (cancel && cancel->is_set()) throw Cancelado();
    // A rejected key is fatal only if no answer came in before it. Otherwise the songs found are
    // returned and the message travels in aviso_clave.
    if (listas.rechazada() && hechos.empty()) throw SinClave(listas.fallo.front());
    std::vector<json> canciones = agrupar(hechos, fuentes);
    p(1.0, "Hecho");
    std::vector<json> seguras, dudosas;
    for (auto& c : canciones) (c["confirmada"].get<bool>() ? seguras : dudosas).push_back(c);
    return {std::move(seguras), registro(dudosas, cnt, presupuesto, "normal", hechos, listas)};
}

// Asks in up to three passes: the whole plan, a rescue pass and a checking pass. Each ends before
// the next is planned, because the later ones are built from the answers so far.
ResultadoBusqueda _reconocer_a_fondo(const std::vector<FuenteCancion>& fuentes, const std::string& clave,
                                     const Progreso& progreso, const base::Event* cancel, int hilos, int presupuesto,
                                     const Servicios& s) {
    if (clave.empty()) throw SinClave(FALTA_CLAVE);
    const Progreso p = progreso ? progreso : Progreso([](double, const std::string&) {});
    std::vector<json> plan = planificar(fuentes);
    p(0.0, base::format("Preparando %d consultas…", plan.size()));
    std::vector<json> hechos;
    Listas listas;
    _Contador cnt(presupuesto);
    // Grows as passes are added, and workers read it to report progress.
    std::atomic<size_t> largo_plan{plan.size()};
    auto cancelado = [&] { return cancel && cancel->is_set(); };

    // 0: nothing; 1: skipped (silence); 2: answered.
    using Res = std::pair<int, json>;
    std::function<Res(const json&)> una = [&](const json& c) -> Res {
        base::http::CancelScope alcance(cancel);  // a cancel ends a query under way at once
        // Tested before reading, so that once the search is over the remaining tasks don't decode
        // audio for nothing.
        if (cancelado() || listas.rechazada() || cnt.quedan() <= 0) return {0, json()};
        auto leido = leer_fragmento(s, fuentes, c, listas, 0);
        if (!leido) return {0, json()};
        const auto& [x, sr] = *leido;
        // Snippets under 4 seconds (64000 samples at a rate of 16000) or below the silence level
        // are dropped before reserving, so they cost no query.
        if (static_cast<double>(x.size()) < 4.0 * sr || nivel_db(x) < SILENCIO_DB) return {1, json()};
        // Can fail even though quedan was positive above, since other workers may have taken the
        // last queries during the read.
        if (!cnt.reservar()) return {0, json()};
        json r;
        try {
            r = s.consultar(x, sr, clave);
            cnt.resultado(true);
        } catch (const base::http::Cancelled&) {
            return {0, json()};  // the user's cancel, not a failure of the service
        } catch (const SinClave& e) {
            listas.rechazo(e.what());
            cnt.resultado(false, e.what());
            return {0, json()};
        } catch (const std::exception& e) {
            std::string t = base::cp_left(e.what(), 120);
            listas.error(t);
            cnt.resultado(false, t);
            return {0, json()};
        }
        const int env = cnt.enviadas();
        // The total shown is the smaller of plan and budget: with 80 planned and a budget of 50 it
        // is 50, and 25 sent gives 0.5.
        const int tope = static_cast<int>(std::min<size_t>(largo_plan.load(), static_cast<size_t>(presupuesto)));
        // This runs on a worker thread, so in this mode progreso must accept calls from several
        // threads at once.
        p(0.05 + 0.9 * std::min(1.0, static_cast<double>(env) / std::max(1, tope)),
          base::format("Escuchando la boda… %d de %d como mucho", env, tope));
        return {2, copia_con(c, r)};
    };
    // Only answered snippets are kept; silent and failed ones leave no entry in hechos.
    auto recoger = [&](std::vector<Res>&& res) {
        for (auto& r : res)
            if (r.first == 2) hechos.push_back(std::move(r.second));
    };
    auto sigue = [&] { return !listas.rechazada() && cnt.quedan() > 0 && !cancelado(); };
    {
        Pozo pozo(hilos);
        recoger(pozo.correr<Res>(plan, una));
        if (sigue()) {
            std::vector<json> extra = rescate(fuentes, hechos);
            if (!extra.empty()) {
                // From here on only the plan's size matters, for the progress total; the pass
                // itself runs just the extra snippets.
                plan.insert(plan.end(), extra.begin(), extra.end());
                largo_plan.store(plan.size());
                p(0.9, base::format("Repasando los clips donde no se oyó nada… (%d consultas más)", extra.size()));
                recoger(pozo.correr<Res>(extra, una));
            }
        }
        if (sigue()) {
            // Tested again because the rescue pass may have used up the budget or met a rejection.
            // Its answers are already in hechos, so they take part in choosing the checks.
            std::vector<json> extra = confirmar(fuentes, hechos);
            if (!extra.empty()) {
                plan.insert(plan.end(), extra.begin(), extra.end());
                largo_plan.store(plan.size());
                p(0.95, base::format("Comprobando %d canciones oídas una sola vez…", extra.size()));
                recoger(pozo.correr<Res>(extra, una));
            }
        }
    }
    // A cancel makes the tasks return early and the passes end normally, so it is turned into an
    // exception here, before partial answers could pass for a full result.
    if (cancelado()) throw Cancelado();
    if (listas.rechazada() && hechos.empty()) throw SinClave(listas.fallo.front());
    std::vector<json> canciones = agrupar(hechos, fuentes);
    p(1.0, "Hecho");
    std::vector<json> seguras, dudosas;
    // Grouping has just set confirmada on each song, so it can be read without a presence test.
    // Both lists keep the order heard.
    for (auto& c : canciones) (c["confirmada"].get<bool>() ? seguras : dudosas).push_back(c);
    return {std::move(seguras), registro(dudosas, cnt, presupuesto, "fondo", hechos, listas)};
}

}  // namespace songs
