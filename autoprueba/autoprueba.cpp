/*
 * Runs an end-to-end self-test and leaves a JSON report. main prepares the report and hands it to
 * pasos, which synthesises a recording with a known clock drift plus camera clips cut at known
 * times, then synchronises, exports and masters them and compares the results with those known
 * values. Each check goes through paso, which records and prints it; a failed check does not stop
 * the run, but an exception does and is caught in main. Later steps depend on earlier ones, as
 * they share the source list, the sync job and its recorder clip.
 */
#include "autoprueba/autoprueba.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cxxabi.h>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <sys/utsname.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/ffversion.h>
#include <libswresample/swresample.h>
}
#include <pugixml.hpp>

#include "audio/master.h"
#include "autoprueba/senales.h"
#include "autoprueba/video.h"
#include "base/files.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/text.h"
#include "engine/media.h"
#include "engine/sync_job.h"
#include "exporter/premiere.h"
#include "platform/secret_store.h"

namespace autoprueba {

namespace fs = std::filesystem;
using base::json;

namespace {

// Six lower-case letters, a hyphen, a capital outside ASCII, a hyphen, three digits.
const char* const TEXTO_LLAVERO = "brisva-\xC3\x91-263";

// Flushes after each line so that progress is visible at once and survives a later crash.
void imprimir(const std::string& linea) {
    std::fwrite(linea.data(), 1, linea.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

double ahora() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string py_bool(bool b) { return b ? "True" : "False"; }
std::string py_str(const std::string& s) {
    std::string o = "'";
    for (char c : s) {
        if (c == '\'' || c == '\\') o.push_back('\\');
        o.push_back(c);
    }
    return o + "'";
}

// The drift records in Python's list-of-records notation.
std::string texto_deriva(const std::vector<engine::DriftRecord>& v) {
    std::string o = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        const auto& d = v[i];
        if (i) o += ", ";
        o += "{'name': " + py_str(d.name) + ", 'ppm': " + base::repr(d.ppm) + ", 'corrected': " + py_bool(d.corrected);
        if (d.err_ppm) o += ", 'err_ppm': " + base::repr(*d.err_ppm);
        if (d.tramo_s) o += ", 'tramo_s': " + base::repr(*d.tramo_s);
        if (d.file) o += ", 'file': " + py_str(*d.file);
        o += "}";
    }
    return o + "]";
}

// Directory iteration has no defined order; sorting makes two listings comparable with ==.
std::vector<std::string> nombres_en(const fs::path& dir) {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

// The seven parts of the in-process reader, each tried on its own.
std::vector<std::string> piezas_que_faltan() {
    // Collects failures instead of stopping: a false result and an exception both add an entry
    // with the reason, and the next part is still tried.
    std::vector<std::string> faltan;
    auto probar = [&](const char* nombre, const std::function<bool()>& f) {
        try {
            if (!f()) faltan.push_back(base::format("%s (%s)", nombre, "no encontrado"));
        } catch (const std::exception& e) {
            faltan.push_back(base::format("%s (%s)", nombre, describir(e)));
        }
    };
    probar("flujos de audio", [] { return avcodec_find_decoder(AV_CODEC_ID_AAC) != nullptr; });
    probar("flujos de vídeo", [] { return avcodec_find_decoder(AV_CODEC_ID_MPEG4) != nullptr; });
    probar("flujos de subtítulos", [] { return avcodec_find_decoder(AV_CODEC_ID_MOV_TEXT) != nullptr; });
    probar("subtítulos", [] { return avcodec_find_decoder(AV_CODEC_ID_SUBRIP) != nullptr; });
    probar("contexto de subtítulos", [] {
        const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_SUBRIP);
        AVCodecContext* cc = c ? avcodec_alloc_context3(c) : nullptr;
        const bool ok = cc != nullptr;
        // Accepts a null context, so the same call serves when the decoder or the allocation
        // failed.
        avcodec_free_context(&cc);
        return ok;
    });
    probar("remuestreo de audio", [] {
        SwrContext* s = swr_alloc();
        const bool ok = s != nullptr;
        swr_free(&s);
        return ok;
    });
    probar("cola de audio (FIFO)", [] {
        AVAudioFifo* f = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, 1024);
        const bool ok = f != nullptr;
        if (f) av_audio_fifo_free(f);
        return ok;
    });
    return faltan;
}

// Fills only the hooks the caller left empty, so pasos can call them without checking; tras_boda
// stays optional and is tested where it is used.
Servicios completar(const Servicios& s) {
    Servicios r = s;
    if (!r.have_av) r.have_av = [] { return engine::have_av(); };
    if (!r.av_error) r.av_error = [] { return engine::av_error(); };
    if (!r.compilado) r.compilado = [] { return engine::compilado(); };
    // Without a hook from the caller the certificate step fails, and with it the whole run.
    if (!r.certificados) r.certificados = [] { return std::pair<bool, std::string>{false, "0 certificados"}; };
    if (!r.masterizar)
        r.masterizar = [](const std::string& film, const std::string& carpeta) {
            return audio::masterizar_pelicula(film, carpeta, "redes", false, std::nullopt, {}, nullptr, nullptr, false);
        };
    return r;
}

// The steps from the media reader to the untouched sources; an error ends them.
void pasos(json& informe, const fs::path& out, const Servicios& sv) {
    auto P = [&](const std::string& n, bool ok, const std::string& d = "") { return paso(informe, n, ok, d); };
    const bool have_av = sv.have_av();

    // Step 1 and 2: the in-process media reader.
    if (have_av)
        informe["version_libavcodec"] = base::format("(%d, %d, %d)", AV_VERSION_MAJOR(avcodec_version()),
                                                     AV_VERSION_MINOR(avcodec_version()),
                                                     AV_VERSION_MICRO(avcodec_version()));
    std::string d1;
    if (have_av) {
        const char* v = av_version_info();
        d1 = base::format("versión %s", v && *v ? v : "?");
    } else {
        std::vector<std::string> lineas;
        std::istringstream is(base::strip(sv.av_error()));
        for (std::string l; std::getline(is, l);) lineas.push_back(l);
        std::string j;
        // Keeps at most the last three lines of the error: with five lines i starts at 2. The size
        // test prevents the unsigned subtraction from wrapping on shorter texts.
        for (size_t i = lineas.size() > 3 ? lineas.size() - 3 : 0; i < lineas.size(); ++i)
            j += (j.empty() ? "" : " | ") + lineas[i];
        d1 = "NO CARGA: " + j;
    }
    P("Lector de vídeo interno (FFmpeg)", have_av, d1);
    // Thrown after the step is recorded, so the report holds the loading error too. A run that is
    // not compiled goes on and makes its videos with the ffmpeg tool.
    if (!have_av && sv.compilado()) throw std::runtime_error("La app compilada debe usar su propio lector de FFmpeg");
    if (have_av) {
        const auto faltan = piezas_que_faltan();
        std::string j;
        for (const auto& f : faltan) j += (j.empty() ? "" : ", ") + f;
        P("Lector de vídeo completo", faltan.empty(), faltan.empty() ? "todas las piezas" : "faltan: " + j);
    }

    // The synthetic wedding.
    const fs::path boda = out / "boda_prueba";
    fs::create_directories(boda);
    // The fixed seed belongs to a single generator that is passed on to the scene and then to each
    // _room call, so reordering those calls can change the test signals.
    Rng rng(3);
    const std::vector<float> scene = _scene(rng);
    // Clock ratio of the simulated recorder: its file has k times the samples of the scene, and
    // sample i takes the scene at i / k. At 100 ppm, 1000000 scene samples would become 1000100.
    const double k = 1 + DRIFT_PPM * 1e-6;
    const size_t n = scene.size();
    const size_t rec_n = static_cast<size_t>(static_cast<double>(n) * k);
    std::vector<float> rec(rec_n);
    for (size_t i = 0; i < rec_n; ++i) {
        const double pos = static_cast<double>(i) / k;
        const size_t j = static_cast<size_t>(pos);
        // The last scene sample has no right neighbour to interpolate with, so its value is held.
        if (j + 1 >= n) {
            rec[i] = scene[n - 1];
        } else {
            const double a = scene[j], b = scene[j + 1];
            rec[i] = static_cast<float>(a + (b - a) * (pos - static_cast<double>(j)));
        }
    }
    rec = _room(rec, rng, 4, 0.003, 10);
    const std::string rec_path = (boda / "GRABADORA.WAV").string();
    _write_wav(rec_path, rec);
    rec = {};
    std::vector<engine::SourceGroup> fuentes{{std::string("Grabadora"), {rec_path}}};
    std::vector<std::pair<std::string, double>> esperados;
    for (const auto& [grupo, clips] : CLIPS()) {
        const bool a = grupo == "Cam A";
        const std::vector<float> sig = _room(scene, rng, a ? 15 : 30, 0.01, a ? 0 : -4);
        std::vector<std::string> rutas;
        for (const auto& c : clips) {
            // Seconds become sample indices: a clip with start 12 and length 60 takes the scene
            // from 12 s to 72 s. Entries of CLIPS must end within the scene, since the iterators
            // below are not bounds-checked.
            const size_t i0 = static_cast<size_t>(c.start * FS), i1 = static_cast<size_t>((c.start + c.length) * FS);
            std::vector<float> x(sig.begin() + static_cast<std::ptrdiff_t>(i0), sig.begin() + static_cast<std::ptrdiff_t>(i1));
            for (auto& v : x) v *= 0.8f;
            const std::string p = (boda / c.file).string();
            // The extension picks the codec: .MP4 files get AAC and the others 16-bit PCM, so
            // compressed and uncompressed sound are both exercised.
            const bool mp4 = c.file.size() >= 4 && c.file.compare(c.file.size() - 4, 4, ".MP4") == 0;
            if (have_av)
                _write_video_av(p, x, a ? 25 : 50, mp4 ? "aac" : "pcm_s16le");
            else
                _write_video_cli(p, x, a ? 25 : 50, mp4 ? "aac" : "pcm_s16le", engine::find_tool("ffmpeg"));
            rutas.push_back(p);
            esperados.emplace_back(c.file, c.start);
        }
        fuentes.emplace_back(grupo, rutas);
    }
    size_t n_fuentes = 0;
    for (const auto& g : fuentes) n_fuentes += g.second.size();
    P("Crear boda de prueba", true, base::format("%d archivos", n_fuentes));

    std::vector<std::pair<std::string, std::string>> huellas;
    // Hashes are taken before the hook and all further steps, so a change any of them makes to a
    // source shows up in the last check.
    for (const auto& g : fuentes)
        for (const auto& p : g.second) huellas.emplace_back(p, _sha(p));
    if (sv.tras_boda) sv.tras_boda(boda.string());

    // Step 4: reading a file back.
    const auto ffprobe = engine::find_tool("ffprobe");
    const auto info = engine::probe(ffprobe, rec_path);
    const double rec_s = static_cast<double>(rec_n) / FS;
    // A file that cannot be probed fails here and is shown with duration -1.
    P("Leer archivos", info && info->audio && std::fabs(info->duration - rec_s) < 0.1,
      base::format("duración %.2f s", info ? info->duration : -1.0));

    // Step 5: the synchronisation with clock correction.
    const std::string deriva = (out / "audio corregido").string();
    engine::SyncJobOptions opt;
    opt.sources = fuentes;
    engine::SyncJob job(opt);
    job.run(deriva);
    for (const auto& w : job.warnings) imprimir("   aviso: " + w);
    const engine::Clip* grab = nullptr;
    // Takes the first clip that was corrected or whose name begins with GRABADORA. grab points
    // into job.clips, so that container must not change while later steps use it.
    for (const auto& c : job.clips)
        if (c.corrected || c.name.rfind("GRABADORA", 0) == 0) {
            grab = &c;
            break;
        }
    // Drift correction and accuracy are both judged against the recorder, so there is no point in
    // continuing without it.
    if (!grab) throw std::runtime_error("la grabadora no está entre los clips sincronizados");
    int placed = 0;
    for (const auto& c : job.clips)
        if (job.synced.count(c.id) && !job.approx.count(c.id)) ++placed;
    // Judged against every source: a file the sync left out counts as not placed.
    P("Sincronizar todos los clips por audio", placed == static_cast<int>(n_fuentes),
      base::format("%d de %d", placed, n_fuentes));

    // Step 6: the clock drift.
    imprimir("   reloj: " + texto_deriva(job.drift_info));
    // Only the first drift record is judged, and no record counts as 0 ppm; the reading may differ
    // from DRIFT_PPM by less than 25.
    const double ppm = job.drift_info.empty() ? 0.0 : job.drift_info.front().ppm;
    P("Medir el desfase de reloj", std::fabs(ppm - DRIFT_PPM) < 25,
      base::format("medido %.0f ppm (real %.0f)", ppm, DRIFT_PPM));

    // Steps 7 to 9: the corrected copy, its length and its reuse.
    const bool made = grab->corrected && fs::exists(grab->path);
    P("Crear copia corregida", made, fs::path(grab->path).filename().string());
    // The length and reuse checks need the copy; when it is missing they are left out, and the
    // failed step above already decides the result.
    if (made) {
        const auto ci = engine::probe(ffprobe, grab->path);
        // Correction must undo the drift, so the copy is held against TOTAL and not against the
        // longer rec_s.
        P("Duración de la copia corregida", ci && std::fabs(ci->duration - TOTAL) < 0.06,
          base::format("%.3f s (esperado %.3f)", ci ? ci->duration : -1.0, TOTAL));
        const auto antes = nombres_en(deriva);
        // A second job with the same sources and folder must report reuse and leave the same file
        // names. The report is recognised by the word "reutilizado" in a warning, so rewording
        // that warning makes this step fail.
        engine::SyncJob job2(opt);
        job2.reutilizar_copias = true;
        job2.run(deriva);
        const auto despues = nombres_en(deriva);
        bool reused = false;
        for (const auto& w : job2.warnings)
            if (w.find("reutilizado") != std::string::npos) reused = true;
        P("Reutilizar la copia corregida al repetir", reused && antes == despues,
          base::format("%d archivos antes, %d después", antes.size(), despues.size()));
    }

    // Step 10: accuracy against the scene's truth.
    std::map<std::string, const engine::Clip*> por_nombre;
    // emplace keeps the first clip when two have the same name.
    for (const auto& c : job.clips) por_nombre.emplace(c.name, &c);
    double worst = -1;
    bool falta = false;
    for (const auto& [nombre, inicio] : esperados) {
        auto it = por_nombre.find(nombre);
        if (it == por_nombre.end()) {
            falta = true;  // a camera file without a clip cannot pass as accurate
            continue;
        }
        // Subtracting the recorder's position cancels the timeline's origin. With the recorder at
        // 5.00 s and a clip at 17.02 s whose true start is 12 s, the error is 0.02 s, or 20 ms.
        // at() throws for a clip without a position, which ends the run.
        const double e = std::fabs(job.positions.at(it->second->id) - job.positions.at(grab->id) - inicio);
        worst = std::max(worst, e * 1000);
    }
    // worst is still -1 when nothing was measured; the huge value makes that case, or a missing
    // clip, fail the 40 ms limit.
    if (worst < 0 || falta) worst = 1000000000.0;
    P("Precisión de la sincronización", worst < 40, base::format("peor clip %.1f ms", worst));

    // Step 11: the secret store.
    if (platform::disponible()) {
        const bool stored = platform::guardar("autoprueba", TEXTO_LLAVERO);
        const bool read = platform::leer("autoprueba") == std::optional<std::string>(TEXTO_LLAVERO);
        // Deletion is attempted even when storing or reading failed, so as not to leave the test
        // entry behind.
        platform::borrar("autoprueba");
        const bool gone = stored && read && !platform::leer("autoprueba").has_value();
        P("Llavero del sistema (claves)", stored && read && gone,
          stored && read ? "guardar, leer y borrar" : "no se ha podido usar: las claves quedan en el archivo de ajustes");
    }

    // Step 12: secure connections.
    const auto [cert_ok, cert_txt] = sv.certificados();
    P("Conexiones seguras (certificados)", cert_ok, cert_txt);

    // Step 13: the Premiere XML.
    const std::string xml = (out / "prueba.xml").string();
    exporter::write_premiere_xml(job, xml);
    pugi::xml_document doc;
    // The file is parsed back from disk, so XML that is not well formed ends the run here; after
    // that at least one clipitem per clip is required.
    const auto pr = doc.load_file(xml.c_str());
    if (!pr) throw std::runtime_error(std::string("prueba.xml no se puede leer: ") + pr.description());
    const size_t count = doc.select_nodes("//clipitem").size();
    P("Crear XML para Premiere", count >= job.clips.size(), base::format("%d elementos", count));

    // Step 14: mastering with the picture unchanged; guarded on its own.
    try {
        std::string film;
        for (const auto& g : fuentes)
            for (const auto& p : g.second)
                if (film.empty() && p.size() >= 4 && p.compare(p.size() - 4, 4, ".MP4") == 0) film = p;
        const json rm = sv.masterizar(film, (out / "master").string());
        const std::string video = rm.contains("video") && rm["video"].is_string() ? rm["video"].get<std::string>() : "";
        // Without FFmpeg's libraries both prints are nothing and only the film and its loudness count.
        auto vh = [&](const std::string& f) { return have_av ? _vhash(f) : std::nullopt; };
        const bool same = vh(film) == vh(video);
        const double lufs = rm.at("despues_lufs").get<double>();
        // Needs an output video, an equal picture hash and a loudness strictly within 1 LU of -14:
        // -13.4 passes, -15.0 does not.
        P("Masterizar película (imagen intacta)", !video.empty() && same && std::fabs(lufs + 14) < 1.0,
          base::format("imagen %s · %s LUFS", same ? "idéntica" : "DISTINTA", base::repr(lufs)));
    } catch (const std::exception& e) {
        P("Masterizar película (imagen intacta)", false, e.what());
    }

    // Step 15: the sources were only read.
    bool iguales = true;
    for (const auto& [p, h] : huellas) iguales = iguales && _sha(p) == h;
    P("Originales sin tocar", iguales, base::format("%d archivos comprobados", huellas.size()));

    bool todos = true;
    // One failed step is enough to fail the run, whichever it was.
    for (const auto& s : informe["pasos"]) todos = todos && s["ok"].get<bool>();
    informe["ok"] = todos;
}

}  // namespace

// Built on first use and then shared by reference, so callers may keep references into it.
const std::vector<std::pair<std::string, std::vector<ClipPrueba>>>& CLIPS() {
    static const std::vector<std::pair<std::string, std::vector<ClipPrueba>>> v = {
        {"Cam A", {{12.0, 60.0, "A001.MP4"}, {140.0, 55.0, "A002.MP4"}, {250.0, 60.0, "A003.MP4"}}},
        {"Cam B", {{40.0, 70.0, "B001.MOV"}, {190.0, 50.0, "B002.MOV"}}},
    };
    return v;
}

// Both prefixes are six characters wide, which keeps the step names aligned in the output.
std::string linea_paso(const std::string& nombre, bool ok, const std::string& detalle) {
    std::string l = (ok ? "OK    " : "FALLO ") + nombre;
    if (!detalle.empty()) l += "  " + detalle;
    return l;
}

// The one place where steps enter the report, so the JSON and the printed lines agree. The result
// is handed back and nothing is thrown for a false ok.
bool paso(json& informe, const std::string& nombre, bool ok, const std::string& detalle) {
    informe["pasos"].push_back(json{{"paso", nombre}, {"ok", ok}, {"detalle", detalle}});
    imprimir(linea_paso(nombre, ok, detalle));
    return ok;
}

std::string plataforma() {
    struct utsname u {};
    if (uname(&u) != 0) throw std::runtime_error("no se puede describir el sistema");
    return std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
}

std::string version_motor() {
    return std::string("C++20 g++ ") + __VERSION__ + " · libavcodec " + LIBAVCODEC_IDENT + " · FFmpeg " +
           FFMPEG_VERSION;
}

std::string describir(const std::exception& e) {
    int st = 0;
    // typeid on the reference gives the dynamic type, so a std::runtime_error is named as such.
    // __cxa_demangle allocates with malloc, hence the free deleter; if it fails, the raw type name
    // is used.
    std::unique_ptr<char, decltype(&std::free)> dn(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &st),
                                                   std::free);
    return std::string(st == 0 && dn ? dn.get() : typeid(e).name()) + ": " + e.what();
}

// Only pasos runs inside the try: an error while creating the folder or describing the system goes
// to the caller, and no report is written.
int main(const std::string& out_text, const Servicios& servicios) {
    const double t0 = ahora();
    const fs::path out = base::to_path(out_text);
    fs::create_directories(out);
    const Servicios sv = completar(servicios);
    json informe = json::object();
    // Starts as failed; only a pasos that reaches its end can turn it to true.
    informe["ok"] = false;
    informe["pasos"] = json::array();
    informe["plataforma"] = plataforma();
    informe["version_motor"] = version_motor();
    informe["ffmpeg_interno"] = sv.have_av();
    informe["congelado"] = sv.compilado();
    try {
        pasos(informe, out, sv);
    } catch (const std::exception& e) {
        informe["ok"] = false;
        informe["error"] = describir(e);
        imprimir(describir(e));
    }
    const double seg = base::round_to(ahora() - t0, 1);
    informe["segundos"] = seg;
    base::DumpOptions o;
    // Keeps accented letters readable in the report instead of escaping them.
    o.ensure_ascii = false;
    o.indent = 1;
    // Written after an exception as well, so the file shows the steps completed until then along
    // with the error.
    base::write_file(out / "autoprueba.json", base::dumps(informe, o));
    const bool ok = informe["ok"].get<bool>();
    imprimir(std::string("RESULTADO: ") + (ok ? "TODO BIEN" : "HAY FALLOS") + " (" + base::fixed(seg, 0) + " s)");
    return ok ? 0 : 1;
}

}  // namespace autoprueba
