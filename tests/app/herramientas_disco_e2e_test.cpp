// Every tool job on a full disk, cancelled part-way, and fed hostile media, run on the tool slot
// as the program runs it: the user reads the program's sentences (never a system's or a
// library's English), no empty results folder, no partial or working file and no cut result is
// left, and the sources stay as they were.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "app/audio_runner.h"
#include "app/color_runner.h"
#include "app/jobs.h"
#include "app/master_runner.h"
#include "app/mezcla_api.h"
#include "app/musica_runner.h"
#include "app/results.h"
#include "app/tempo_runner.h"
#include "base/files.h"
#include "base/json.h"
#include "engine/fixtures.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using base::json;
using namespace std::chrono_literals;

json wait_tool_idle(const std::function<void(const json&)>& seen = nullptr) {
    json s = app::tool_status();
    for (int i = 0; i < 24000 && s["running"].get<bool>(); ++i) {
        if (seen) seen(s);
        std::this_thread::sleep_for(5ms);
        s = app::tool_status();
    }
    return s;
}

// English of the system's and the libraries' messages, which the user must never read.
bool has_english(const std::string& s) {
    for (const char* w : {"Invalid", "invalid", "No space", "cannot", "filesystem", "error:", "stoll", "Is a directory",
                          "avcodec", "No such", "Permission", "json.exception", "bad_alloc", "failed", "found", "Not a"})
        if (s.find(w) != std::string::npos) return true;
    return false;
}

// Every entry under a folder, with each regular file's size and modification time.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> tree(const fs::path& root) {
    std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        // The home folder holds the program's data folder, not results.
        if (p.filename() == "casa") {
            it.disable_recursion_pending();
            continue;
        }
        const bool reg = it->is_regular_file(ec) && !it->is_symlink(ec);
        out[p.string()] = {reg ? fs::file_size(p, ec) : 0, reg ? fs::last_write_time(p, ec) : fs::file_time_type{}};
    }
    return out;
}

// What a finished job may leave: new complete results only. Checks that no partial or working
// file, no empty folder the job made and no changed source is there.
void expect_clean(const std::string& what, const fs::path& root,
                  const std::map<std::string, std::pair<uintmax_t, fs::file_time_type>>& before) {
    const auto after = tree(root);
    for (const auto& [path, info] : after) {
        const fs::path p(path);
        const std::string name = p.filename().string();
        EXPECT_FALSE(name.size() > 8 && name.compare(name.size() - 8, 8, ".parcial") == 0) << what << ": " << path;
        EXPECT_FALSE(name == ".dravenel_tmp" || name == ".brisvane_tmp") << what << ": " << path;
        std::error_code ec;
        if (!before.count(path) && fs::is_directory(p, ec) && fs::is_empty(p, ec))
            ADD_FAILURE() << what << ": empty folder left " << path;
    }
    for (const auto& [path, info] : before) {
        auto it = after.find(path);
        if (it == after.end()) {
            ADD_FAILURE() << what << ": " << path << " is gone";
            continue;
        }
        EXPECT_EQ(it->second, info) << what << ": " << path << " changed";
    }
}

// A small memory-backed disk; none when the system does not allow mounting (not root).
class SmallDisk {
public:
    SmallDisk(const fs::path& dir, uintmax_t bytes) : dir_(dir) {
        fs::create_directories(dir);
        const std::string opt = "size=" + std::to_string(bytes);
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, opt.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path dir_;
    bool mounted_ = false;
};

// The sources every tool reads, made once: a recording, a short film, two 24-bit tracks of a
// separation (for the mix) and a music folder.
struct Sources {
    fs::path voz, pelicula, voces, musica, canciones;
};

Sources make_sources(const fs::path& dir, double seconds) {
    fs::create_directories(dir / "canciones");
    Sources s{dir / "voz.mp3", dir / "pelicula.mp4", dir / "voces.wav", dir / "musica.wav", dir / "canciones"};
    fixtures::AudioSpec room;
    room.lavfi = "anoisesrc=color=pink:seed=5:amplitude=0.05";
    room.filters = "volume=1.0";
    room.codec = "libmp3lame";
    fixtures::make_audio(s.voz, seconds, room);
    fixtures::AudioSpec film_sound = room;
    film_sound.codec = "aac";
    fixtures::make_video(s.pelicula, seconds, "25", 96, 64, film_sound);
    // The mix goes by 30-s blocks and tests the cancel between them: a few blocks are needed
    // for a cancel to land part-way.
    fixtures::AudioSpec pcm = room;
    pcm.codec = "pcm_s24le";
    pcm.channels = 1;
    fixtures::make_audio(s.voces, 2.5 * seconds, pcm);
    pcm.lavfi = "sine=frequency=330:sample_rate=48000";
    pcm.filters = "volume=0.3";
    fixtures::make_audio(s.musica, 2.5 * seconds, pcm);
    fixtures::AudioSpec beat;
    beat.lavfi = "aevalsrc=0.4*sin(2*PI*110*t)*exp(-20*mod(t\\,0.5)):s=44100";
    beat.codec = "libmp3lame";
    fixtures::make_audio(s.canciones / "baile.mp3", seconds, beat);
    return s;
}

// One tool as the local API starts it, with its sources.
struct Tool {
    const char* kind;
    std::function<json(const base::Event&)> run;
};

std::vector<Tool> tools(const Sources& s) {
    auto items = [](const fs::path& p) { return json::array({{{"path", p.string()}}}); };
    app::ColorArgs look;
    look.pelicula = s.pelicula.string();
    look.modo = "look";
    look.salida = "video";
    return {
        {"audio", [=](const base::Event& c) { return app::run_audio(c, items(s.voz), "media", true, "", false); }},
        {"master", [=](const base::Event& c) { return app::run_master(c, s.pelicula.string(), "web", false, ""); }},
        {"tempo", [=](const base::Event& c) { return app::run_tempo(c, {(s.canciones / "baile.mp3").string()}, "tiempos", "25"); }},
        {"color", [=](const base::Event& c) { return app::run_color(c, look); }},
        {"looks", [=](const base::Event& c) { return app::run_looks(c, s.pelicula.string()); }},
        {"mezcla", [=](const base::Event& c) { return app::run_mezcla(c, s.voces.string(), s.musica.string(), json::object(), "mezcla"); }},
        {"musica", [=](const base::Event& c) { return app::run_musica(c, s.canciones.string(), items(s.voz), false); }},
    };
}

class ToolsOnDiskE2E : public ::testing::Test {
protected:
    base::TempDir td{"bv_herramientas_"};
    fs::path root = td.path();
    std::unique_ptr<testsupport::HomeAt> home;
    std::optional<std::string> tmpdir;

    void SetUp() override {
        fs::create_directories(root / "casa");
        home = std::make_unique<testsupport::HomeAt>(root / "casa");
        if (const char* t = std::getenv("TMPDIR")) tmpdir = t;
    }
    void TearDown() override {
        app::configurar_resultados({});
        if (tmpdir) ::setenv("TMPDIR", tmpdir->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    // Results never go beside the sources: they go to a fallback folder the job must make.
    void results_to_new_folder(const fs::path& sources, const fs::path& fallback) {
        app::EntornoResultados e;
        e.escribible = [sources](const fs::path& p) { return p != sources; };
        e.carpeta_por_defecto = [fallback] { return fallback; };
        e.ajuste = [](std::string_view k) -> json {
            if (k == "carpeta_modo") return "junto";
            if (k == "evitar_tarjetas") return false;
            return "";
        };
        app::configurar_resultados(e);
    }
};

TEST_F(ToolsOnDiskE2E, AFullDiskGivesTheSentenceAndLeavesNothingHalfDone) {
    const Sources made = make_sources(root / "origen", 12.0);
    const std::vector<Tool> list = tools(made);
    for (size_t i = 0; i < list.size(); ++i) {
        const Tool& t = list[i];
        const fs::path disk = root / (std::string("disco_") + t.kind);
        // Room for the sources and a little more, far less than any tool's work needs.
        uintmax_t need = 0;
        for (const fs::path& p : {made.voz, made.pelicula, made.voces, made.musica, made.canciones / "baile.mp3"})
            need += fs::file_size(p);
        SmallDisk sd(disk, need + (600u << 10));
        if (!sd.mounted()) GTEST_SKIP() << "mounting a small disk is not allowed here";
        const Sources s = make_sources(disk / "fuentes", 12.0);
        ::setenv("TMPDIR", disk.c_str(), 1);
        results_to_new_folder(disk / "fuentes", disk / "Videos" / "Brisvane");
        const auto before = tree(disk);
        const Tool tool = tools(s)[i];
        app::start_tool(tool.kind, tool.run);
        const json st = wait_tool_idle();
        if (st["message"] == "Algo ha fallado.") {
            const std::string err = st["error"].get<std::string>();
            EXPECT_FALSE(has_english(err)) << t.kind << ": " << err;
            EXPECT_TRUE(err.find("no queda espacio en el disco") != std::string::npos ||
                        err.find("no hay espacio en el disco") != std::string::npos)
                << t.kind << ": " << err;
            // The sentence names the result the user asked for, never one of the job's working files.
            for (const char* scratch : {"_tmp", ".f32", ".parcial", ".m22"})
                EXPECT_EQ(err.find(scratch), std::string::npos) << t.kind << ": " << err;
        } else {
            // The music analysis sets a song it cannot read aside and goes on.
            EXPECT_EQ(std::string(t.kind), "musica") << st.dump();
        }
        expect_clean(std::string("full disk, ") + t.kind, disk, before);
        EXPECT_FALSE(fs::exists(disk / "Videos" / "Brisvane")) << t.kind;
    }
}

TEST_F(ToolsOnDiskE2E, TheSpaceCheckRefusesBeforeWorkAndLeavesNoFolder) {
    // Room to read the sources, not the 200-300 MB of headroom that the long audio tools ask for.
    const fs::path disk = root / "disco";
    SmallDisk sd(disk, 120u << 20);
    if (!sd.mounted()) GTEST_SKIP() << "mounting a small disk is not allowed here";
    const Sources s = make_sources(disk / "fuentes", 6.0);
    results_to_new_folder(disk / "fuentes", disk / "Videos" / "Brisvane");
    const std::vector<Tool> list = tools(s);
    for (const Tool& t : {list[0], list[1]}) {
        const auto before = tree(disk);
        app::start_tool(t.kind, t.run);
        const json st = wait_tool_idle();
        EXPECT_EQ(st["error"].get<std::string>().rfind("no hay espacio en el disco (hacen falta ", 0), 0u)
            << t.kind << ": " << st.dump();
        expect_clean(std::string("space check of ") + t.kind, disk, before);
        EXPECT_FALSE(fs::exists(disk / "Videos")) << t.kind;
    }
}

TEST_F(ToolsOnDiskE2E, ACancelAtAnyPointLeavesNothingHalfDone) {
    const Sources s = make_sources(root / "fuentes", 40.0);
    results_to_new_folder(root / "fuentes", root / "Videos" / "Brisvane");
    for (const Tool& t : tools(s)) {
        int cancelled = 0;
        for (double at : {0.15, 0.4, 0.7}) {
            const auto before = tree(root);
            app::start_tool(t.kind, t.run);
            bool asked = false;
            const json st = wait_tool_idle([&](const json& now) {
                if (!asked && now["progress"].get<double>() >= at) {
                    app::cancel_tool();
                    asked = true;
                }
            });
            if (st["message"] == "Cancelado.") {
                ++cancelled;
                EXPECT_EQ(st["error"], nullptr);
                expect_clean(std::string("cancel of ") + t.kind, root, before);
                EXPECT_FALSE(fs::exists(root / "Videos" / "Brisvane") && fs::is_empty(root / "Videos" / "Brisvane")) << t.kind;
            } else {
                // Done before the cancel came: its results stay, complete.
                EXPECT_EQ(st["message"], "Hecho.") << t.kind << " " << st.dump();
            }
            fs::remove_all(root / "Videos");
        }
        EXPECT_GT(cancelled, 0) << t.kind << " was never cancelled part-way";
    }
}

// A WAV header with the given fields and data of the given length (the header may lie).
std::string wav(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, uint32_t data_size,
                size_t real_data, const char* magic = "RIFF") {
    std::string h;
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(v >> (8 * i))); };
    auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) h.push_back(static_cast<char>(v >> (8 * i))); };
    h += magic;
    u32(36 + data_size);
    h += "WAVEfmt ";
    u32(16);
    u16(format);
    u16(channels);
    u32(rate);
    u32(rate * channels * (bits / 8));
    u16(static_cast<uint16_t>(channels * (bits / 8)));
    u16(bits);
    h += "data";
    u32(data_size);
    std::string noise(real_data, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    return h + noise;
}

TEST_F(ToolsOnDiskE2E, HostileMediaThroughEveryToolReadsAsTheProgramsSentences) {
    const Sources good = make_sources(root / "buenas", 6.0);
    const fs::path dir = root / "hostiles";
    fs::create_directories(dir);
    struct Hostile {
        const char* name;
        std::string bytes;
    } hostiles[] = {
        {"0 canales.wav", wav(1, 0, 48000, 16, 96000, 96000)},
        {"65535 canales.wav", wav(1, 65535, 48000, 16, 96000, 96000)},
        {"0 bits.wav", wav(1, 2, 48000, 0, 96000, 96000)},
        {"cortado.wav", wav(1, 2, 48000, 16, 1920000, 100)},
        {"sin tamaño.wav", wav(1, 2, 48000, 24, 0xFFFFFFFFu, 30000)},
        {"otra marca.wav", wav(1, 2, 48000, 16, 96000, 96000, "RIFX")},
        {"ruido.mp4", std::string(50000, '\x5a')},
        {"vacío.wav", ""},
    };
    for (const Hostile& h : hostiles) base::write_file(dir / h.name, h.bytes);
    // A folder where the first look's table would be written.
    fs::create_directories(root / "buenas" / "Looks de cine Brisvane" / "Brisvane - Cine natural.cube");
    auto items = [](const fs::path& p) { return json::array({{{"path", p.string()}}}); };
    for (const Hostile& h : hostiles) {
        const fs::path p = dir / h.name;
        app::ColorArgs c;
        c.pelicula = p.string();
        c.modo = "look";
        c.salida = "video";
        const Tool cases[] = {
            {"audio", [&](const base::Event& e) { return app::run_audio(e, items(p), "media", true, "", false); }},
            {"master", [&](const base::Event& e) { return app::run_master(e, p.string(), "web", false, ""); }},
            {"tempo", [&](const base::Event& e) { return app::run_tempo(e, {p.string()}, "tiempos", "25"); }},
            {"color", [&](const base::Event& e) { return app::run_color(e, c); }},
            {"looks", [&](const base::Event& e) { return app::run_looks(e, p.string()); }},
            {"mezcla voces", [&](const base::Event& e) { return app::run_mezcla(e, p.string(), good.musica.string(), json::object(), "mezcla"); }},
            {"mezcla música", [&](const base::Event& e) { return app::run_mezcla(e, good.voces.string(), p.string(), json::object(), "pistas"); }},
            {"musica", [&](const base::Event& e) { return app::run_musica(e, dir.string(), items(p), false); }},
        };
        for (const Tool& t : cases) {
            const auto before = tree(dir);
            app::start_tool(t.kind, t.run);
            const json st = wait_tool_idle();
            const std::string err = st["error"].is_string() ? st["error"].get<std::string>() : "";
            EXPECT_FALSE(has_english(err)) << t.kind << " with " << h.name << ": " << err;
            EXPECT_FALSE(err.empty() && st["message"] == "Algo ha fallado.") << t.kind << " with " << h.name;
            expect_clean(std::string(t.kind) + " with " + h.name, dir, before);
        }
    }
    // The folder at the output name of the looks.
    app::start_tool("looks", [&](const base::Event& e) { return app::run_looks(e, good.pelicula.string()); });
    const json st = wait_tool_idle();
    EXPECT_EQ(st["error"], "No he podido escribir «" +
                               (root / "buenas" / "Looks de cine Brisvane" / "Brisvane - Cine natural.cube").string() +
                               "»: ya hay una carpeta con ese nombre.")
        << st.dump();
}

}  // namespace

namespace {

// The first `keep` of `bytes` cut 3 bytes into the header of the first ADTS frame that starts at or
// after `s` seconds (1024 samples a frame at `rate`): the reader fails there.
std::string adts_cut_at(const std::string& bytes, double s, int rate) {
    size_t frame = 0;
    for (size_t i = 0; i + 7 <= bytes.size(); ++frame) {
        const auto b = [&](size_t k) { return static_cast<uint8_t>(bytes[i + k]); };
        if (static_cast<double>(frame) * 1024.0 / rate >= s) return bytes.substr(0, i + 3);
        i += (static_cast<size_t>(b(3) & 3) << 11) | (static_cast<size_t>(b(4)) << 3) | (b(5) >> 5);
    }
    return bytes;
}

}  // namespace

TEST_F(ToolsOnDiskE2E, ARecordingCutShortIsWorkedAsFarAsItGoesAndSaysSo) {
    const fs::path dir = root / "cortadas";
    fs::create_directories(dir / "canciones");
    fixtures::AudioSpec room;
    room.lavfi = "anoisesrc=color=pink:seed=5:amplitude=0.05";
    room.codec = "aac";
    fixtures::make_audio(dir / "entera.aac", 30.0, room);
    base::write_file(dir / "voz.aac", adts_cut_at(base::read_file(dir / "entera.aac"), 18.0, 48000));
    fixtures::AudioSpec beat;
    beat.lavfi = "aevalsrc=0.4*sin(2*PI*110*t)*exp(-20*mod(t\\,0.5)):s=44100";
    beat.codec = "libmp3lame";
    fixtures::make_audio(dir / "entera.mp3", 30.0, beat);
    const std::string mp3 = base::read_file(dir / "entera.mp3");
    base::write_file(dir / "canciones" / "baile.mp3", mp3.substr(0, mp3.size() * 61 / 100));
    fs::remove(dir / "entera.aac");
    fs::remove(dir / "entera.mp3");
    results_to_new_folder(dir, root / "Videos" / "Brisvane");

    auto items = [](const fs::path& p) { return json::array({{{"path", p.string()}}}); };
    const fs::path voz = dir / "voz.aac", baile = dir / "canciones" / "baile.mp3";
    struct Case {
        const char* kind;
        std::function<json(const base::Event&)> run;
        std::function<json(const json&)> avisos;  // the notices of the result
        std::vector<std::string> cortados;        // the files it names as ending early
    } cases[] = {
        {"audio", [&](const base::Event& c) { return app::run_audio(c, items(voz), "media", true, "", false); },
         [](const json& r) { return r["archivos"][0].value("avisos", json::array()); }, {"voz.aac"}},
        {"master", [&](const base::Event& c) { return app::run_master(c, voz.string(), "web", false, ""); },
         [](const json& r) { return r.value("avisos", json::array()); }, {"voz.aac"}},
        {"tempo", [&](const base::Event& c) { return app::run_tempo(c, {baile.string()}, "tiempos", "25"); },
         [](const json& r) { return r["canciones"][0].value("avisos", json::array()); }, {"baile.mp3"}},
        // A loose recording and a song of the folder; the song again from the analysis kept for it.
        {"musica", [&](const base::Event& c) { return app::run_musica(c, (dir / "canciones").string(), items(voz), false); },
         [](const json& r) { return r.value("avisos", json::array()); }, {"voz.aac", "baile.mp3"}},
        {"musica", [&](const base::Event& c) { return app::run_musica(c, (dir / "canciones").string(), json::array(), false); },
         [](const json& r) { return r.value("avisos", json::array()); }, {"baile.mp3"}},
    };
    for (const Case& c : cases) {
        app::start_tool(c.kind, c.run);
        const json st = wait_tool_idle();
        ASSERT_EQ(st["message"], "Hecho.") << c.kind << ": " << st.dump();
        const json avisos = c.avisos(st["result"]);
        EXPECT_EQ(avisos.size(), c.cortados.size()) << c.kind << ": " << avisos.dump();
        for (const std::string& nombre : c.cortados) {
            bool dicho = false;
            for (const json& a : avisos) {
                if (a["texto"] != nombre + ": se ha leído hasta 0:18: el resto del archivo está dañado") continue;
                dicho = true;
                // The notice's time is the length of the part that was read (the tempo job's
                // notices are about the whole song, without one).
                if (std::string(c.kind) == "tempo") EXPECT_TRUE(a["t"].is_null()) << a.dump();
                else EXPECT_NEAR(a["t"].get<double>(), 18.2, 0.35) << c.kind << ": " << a.dump();
            }
            EXPECT_TRUE(dicho) << c.kind << " " << nombre << ": " << avisos.dump();
        }
    }
}
