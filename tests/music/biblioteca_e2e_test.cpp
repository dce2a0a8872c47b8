// The song folder: which files are songs, entries and unusable names, the cache file's exact
// form, a second run from the cache alone, a corrupt cache, the 3000-file stop, a cancel, and a
// song cut short that says so also from the cache.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "audio/cancel.h"
#include "base/files.h"
#include "base/json.h"
#include "base/threads.h"
#include "music/biblioteca.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
constexpr int kSr = 22050;
using music_test::Tmp;

// Pads (or cuts) a file to exactly n bytes with zeros.
void tamano(const fs::path& p, uintmax_t n) { fs::resize_file(p, n); }

struct Carpeta {
    Tmp tmp;
    fs::path dir;
    Carpeta() {
        dir = tmp.path() / "Música";
        fs::create_directories(dir / "sub");
        fs::create_directories(dir / ".privada");
        fs::create_directories(tmp.path() / "work");
        const std::string w = tmp / "src.wav";
        music_test::write_wav16(w, music_test::song(118, 12, kSr, 2), kSr);
        EXPECT_TRUE(music_test::ffmpeg({"-i", w, "-c:a", "libmp3lame", "-b:a", "64k", (dir / "a.MP3").string()}));
        EXPECT_TRUE(music_test::ffmpeg({"-i", w, "-c:a", "flac", (dir / "b.Flac").string()}));
        // A small MP3 of 12 s, padded to 20000 bytes (decoded) and 19999 bytes (never decoded).
        const std::string small = tmp / "small.mp3";
        EXPECT_TRUE(music_test::ffmpeg({"-i", w, "-ar", "8000", "-c:a", "libmp3lame", "-b:a", "8k", small}));
        EXPECT_LT(fs::file_size(small), 19999u);
        fs::copy_file(small, dir / "exacta.mp3");
        tamano(dir / "exacta.mp3", 20000);
        fs::copy_file(small, dir / "minima.mp3");
        tamano(dir / "minima.mp3", 19999);
        // 9.9 s and 10.0 s at 22050 Hz.
        music_test::write_wav16((dir / "corta.wav").string(), music_test::song(120, 9.9, kSr, 3), kSr);
        music_test::write_wav16((dir / "sub" / "Ñandú.wav").string(), music_test::song(126, 10.0, kSr, 4), kSr);
        music_test::write_wav16((dir / ".oculta.wav").string(), music_test::song(126, 10.0, kSr, 4), kSr);
        music_test::write_wav16((dir / ".privada" / "f.wav").string(), music_test::song(126, 10.0, kSr, 4), kSr);
        { std::ofstream(dir / "notas.txt") << "x"; }
    }
    std::string cache() const { return tmp / "biblioteca_musica.json"; }
    std::string work() const { return tmp / "work"; }
};

std::vector<std::string> nombres(const music::Biblioteca& b) {
    std::vector<std::string> n;
    for (const auto& e : b.entradas) n.push_back(e.first);
    return n;
}

TEST(BibliotecaE2E, EntriesUnusableAndCache) {
    Carpeta c;
    std::vector<std::string> msgs;
    auto b = music::analizar_biblioteca(c.dir.string(), c.work(), [&](double, const std::string& m) { msgs.push_back(m); },
                                        nullptr, c.cache());
    EXPECT_EQ(nombres(b), (std::vector<std::string>{"a.MP3", "b.Flac", "exacta.mp3", "sub/Ñandú.wav"}));
    EXPECT_EQ(b.malos, (std::vector<std::string>{"corta.wav", "minima.mp3"}));
    ASSERT_EQ(msgs.size(), 7u);
    EXPECT_EQ(msgs[0], "Analizando tu música (1/6): a.MP3");
    EXPECT_EQ(msgs[5], "Analizando tu música (6/6): Ñandú.wav");
    EXPECT_EQ(msgs[6], "Hecho");
    const auto& e = b.entradas[3].second;
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"bpm", "bpm_confianza", "tonalidad", "lufs", "energia", "caracter",
                                              "duracion"}));
    EXPECT_EQ(e["duracion"], 10.0);
    EXPECT_FALSE(e["tonalidad"].contains("croma"));
    EXPECT_EQ(b.entradas[0].second["duracion"], 12.0);
    EXPECT_TRUE(fs::is_empty(c.work()));

    // The cache: one object, keys "path|size|mtime", one line, non-ASCII as it is.
    const std::string texto = base::read_file(c.cache());
    const base::json cache = base::loads(texto);
    ASSERT_EQ(cache.size(), 4u);
    const fs::path nandu = c.dir / "sub" / "Ñandú.wav";
    struct stat st {};
    ASSERT_EQ(::stat(nandu.c_str(), &st), 0);
    const std::string k = nandu.string() + "|" + std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec);
    EXPECT_TRUE(cache.contains(k)) << texto;
    EXPECT_EQ(cache[k], e);
    EXPECT_NE(texto.find("Ñandú"), std::string::npos);
    EXPECT_FALSE(fs::exists(c.cache() + ".tmp"));
    const std::string py = music_test::numpy_python();
    if (!py.empty()) {
        base::RunOptions o;
        o.timeout_s = 60;
        auto r = base::run({py, "-c",
                            "import json,sys\n"
                            "raw=open(sys.argv[1],encoding='utf-8').read()\n"
                            "sys.exit(0 if json.dumps(json.loads(raw), ensure_ascii=False)==raw else 1)",
                            c.cache()},
                           o);
        EXPECT_TRUE(r.ok()) << r.err;
    }

    // Second run: everything from the cache. Its work folder does not even exist, so any
    // decoding would fail and list the song as unusable; the cache is not rewritten.
    struct stat antes {};
    ::stat(c.cache().c_str(), &antes);
    auto b2 = music::analizar_biblioteca(c.dir.string(), c.tmp / "no-existe", nullptr, nullptr, c.cache());
    EXPECT_EQ(nombres(b2), nombres(b));
    EXPECT_EQ(b2.malos, b.malos);
    for (size_t i = 0; i < b.entradas.size(); ++i) EXPECT_EQ(b2.entradas[i].second, b.entradas[i].second);
    struct stat despues {};
    ::stat(c.cache().c_str(), &despues);
    EXPECT_EQ(antes.st_mtim.tv_sec, despues.st_mtim.tv_sec);
    EXPECT_EQ(antes.st_mtim.tv_nsec, despues.st_mtim.tv_nsec);
    EXPECT_EQ(base::read_file(c.cache()), texto);

    // A new time stamp within the same whole second keeps the key; another second analyses anew
    // under a second member, the first staying.
    struct timespec ts[2] = {{st.st_mtim.tv_sec, 999999999}, {st.st_mtim.tv_sec, 999999999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, nandu.c_str(), ts, 0), 0);
    music::analizar_biblioteca(c.dir.string(), c.tmp / "no-existe", nullptr, nullptr, c.cache());
    EXPECT_EQ(base::read_file(c.cache()), texto);
    struct timespec ts2[2] = {{st.st_mtim.tv_sec + 1, 0}, {st.st_mtim.tv_sec + 1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, nandu.c_str(), ts2, 0), 0);
    music::analizar_biblioteca(c.dir.string(), c.work(), nullptr, nullptr, c.cache());
    EXPECT_EQ(base::loads(base::read_file(c.cache())).size(), 5u);
}

TEST(BibliotecaE2E, CorruptCacheIsReplacedAndCancelWritesNothing) {
    Carpeta c;
    base::write_file(c.cache(), "{\"roto\": ");
    base::Event ev;
    ev.set();
    EXPECT_THROW(music::analizar_biblioteca(c.dir.string(), c.work(), nullptr, &ev, c.cache()), audio::Cancelado);
    EXPECT_EQ(base::read_file(c.cache()), "{\"roto\": ");
    // Cancel while decoding the second song: the first one's analysis is not kept either.
    base::Event ev2;
    int llamadas = 0;
    EXPECT_THROW(music::analizar_biblioteca(c.dir.string(), c.work(),
                                            [&](double, const std::string&) {
                                                if (++llamadas == 2) ev2.set();
                                            },
                                            &ev2, c.cache()),
                 audio::Cancelado);
    EXPECT_EQ(base::read_file(c.cache()), "{\"roto\": ");
    EXPECT_TRUE(fs::is_empty(c.work()));
    auto b = music::analizar_biblioteca(c.dir.string(), c.work(), nullptr, nullptr, c.cache());
    EXPECT_EQ(b.entradas.size(), 4u);
    EXPECT_EQ(base::loads(base::read_file(c.cache())).size(), 4u);
    // A missing folder: nothing, and the cache stays.
    auto vacio = music::analizar_biblioteca(c.tmp / "falta", c.work(), nullptr, nullptr, c.cache());
    EXPECT_TRUE(vacio.entradas.empty());
    EXPECT_TRUE(vacio.malos.empty());
}

TEST(BibliotecaE2E, ASongCutShortIsAnalysedAsFarAsItGoesAndSaysSoAlsoFromTheCache) {
    Tmp tmp;
    const fs::path dir = tmp.path() / "Música";
    fs::create_directories(dir);
    fs::create_directories(tmp.path() / "work");
    const std::string w = tmp / "src.wav";
    music_test::write_wav16(w, music_test::song(118, 30, kSr, 2), kSr);
    const std::string entera = tmp / "entera.mp3";
    ASSERT_TRUE(music_test::ffmpeg({"-i", w, "-c:a", "libmp3lame", "-b:a", "128k", entera}));
    // Cut at 61 % of its bytes, about 18.3 s of sound: the card filled up.
    const std::string bytes = base::read_file(entera);
    base::write_file(dir / "baile.mp3", bytes.substr(0, bytes.size() * 61 / 100));

    for (const fs::path& work : {tmp.path() / "work", tmp.path() / "no-existe"}) {
        // The second run reads the analysis from the cache: without a work folder nothing decodes.
        auto b = music::analizar_biblioteca(dir.string(), work.string(), nullptr, nullptr, tmp / "cache.json");
        ASSERT_EQ(b.entradas.size(), 1u) << work;
        EXPECT_FALSE(b.entradas[0].second.contains("aviso")) << "the notice is no key of the song's entry";
        ASSERT_EQ(b.avisos.size(), 1u) << work;
        EXPECT_EQ(b.avisos[0]["texto"], "baile.mp3: se ha leído hasta 0:18: el resto del archivo está dañado");
        EXPECT_NEAR(b.avisos[0]["t"].get<double>(), 18.3, 0.3);
        EXPECT_EQ(b.avisos[0]["t"], b.entradas[0].second["duracion"]);
    }
}

TEST(BibliotecaE2E, WalkStopsAfterTheFolderThatPasses3000) {
    Tmp tmp;
    const fs::path dir = tmp.path() / "muchas";
    fs::create_directories(dir / "sub");
    for (int i = 0; i < 3001; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "c%04d.mp3", i);
        std::ofstream(dir / name) << "x";
    }
    std::ofstream(dir / "sub" / "otra.mp3") << "x";
    auto b = music::analizar_biblioteca(dir.string(), tmp.path().string(), nullptr, nullptr, tmp / "cache.json");
    EXPECT_TRUE(b.entradas.empty());
    ASSERT_EQ(b.malos.size(), 3001u);
    EXPECT_EQ(b.malos.front(), "c0000.mp3");
    EXPECT_EQ(b.malos.back(), "c3000.mp3");
    EXPECT_FALSE(fs::exists(tmp / "cache.json"));
    // 3000 exactly: the walk goes on into the subfolder.
    fs::remove(dir / "c3000.mp3");
    auto c = music::analizar_biblioteca(dir.string(), tmp.path().string(), nullptr, nullptr, tmp / "cache.json");
    ASSERT_EQ(c.malos.size(), 3001u);
    EXPECT_EQ(c.malos.back(), "otra.mp3");
}

}  // namespace

TEST(BibliotecaPropias, TheProgramsOwnFilesAreNoSongs) {
    // Names the program gives its outputs, copy notes beside corrected copies, and the outputs
    // set: none is offered as a song; the user's own songs are.
    const std::set<std::string> hermanos = {"Vals - corregido Brisvane.wav", "Vals - corregido Brisvane.wav.brisvane.json",
                                            "grabada.wav", "grabada.wav.brisvane.json"};
    struct Caso {
        const char* nombre;
        bool propia;
    };
    for (const Caso& c : {Caso{"Vals - con claqueta Brisvane.wav", true}, Caso{"Vals - con claqueta Brisvane 2.wav", true},
                          Caso{"Vals - audio masterizado Brisvane.wav", true}, Caso{"Vals - corregido Brisvane.wav", true},
                          Caso{"grabada.wav", true}, Caso{"Vals.wav", false}, Caso{"Brisvane.mp3", false},
                          Caso{"Vals Brisvane.mp3", false}, Caso{"Vals - Brisvane.mp3", false},
                          Caso{"Vals - 2.mp3", false}})
        EXPECT_EQ(music::es_salida_propia(c.nombre, hermanos), c.propia) << c.nombre;

    Tmp tmp;
    const fs::path dir = tmp.path() / "canciones";
    fs::create_directories(dir);
    for (const char* n : {"Vals.mp3", "Vals - con claqueta Brisvane.wav", "Vals - tempo Brisvane.xml", "otra.wav"})
        base::write_file((dir / n).string(), "x");
    const auto todas = music::canciones_de(dir.string());
    ASSERT_EQ(todas.size(), 2u);
    EXPECT_EQ(todas[0].second, "Vals.mp3");
    EXPECT_EQ(todas[1].second, "otra.wav");
    // A member of the outputs set is left out whatever its name.
    const auto sin = music::canciones_de(dir.string(), {(dir / "x" / ".." / "otra.wav").string()});
    ASSERT_EQ(sin.size(), 1u);
    EXPECT_EQ(sin[0].second, "Vals.mp3");
}
