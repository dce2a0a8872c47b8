// Budget counter, confirmation of hits, grouping into songs and the song CSV.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "audio/fragmento.h"
#include "base/files.h"
#include "songs/agrupar.h"
#include "songs/confirmacion.h"
#include "songs/contador.h"

using songs::FuenteCancion;
using songs::json;

namespace {

// Path and name are derived from n, so a test can expect n back as the song's file name. A missing
// ini leaves the source without a clock start and a missing pos leaves it off the timeline, and
// several cases depend on each of these gaps.
FuenteCancion fuente(double d, std::optional<double> ini = std::nullopt, std::string n = "a.mp4",
                     std::optional<double> pos = std::nullopt) {
    FuenteCancion f;
    f.path = "/x/" + n;
    f.duracion = d;
    f.nombre = n;
    f.inicio = ini;
    f.pos_tl = pos;
    return f;
}

// f is the index of the source in the vector passed alongside. A null titulo leaves out title,
// artist, links and tc altogether, while "" writes the keys with an empty title; both count as
// untitled in the cases below.
json hit(int64_t f, double ss, const char* titulo, std::optional<double> tc = std::nullopt,
         std::optional<double> reloj = std::nullopt) {
    // An absent clock time is stored as JSON null, so the "reloj" key exists in each record built
    // here.
    json h = {{"fuente", f}, {"ss", ss}, {"dur", 12.0}, {"reloj", reloj ? json(*reloj) : json()}};
    if (titulo) {
        h["titulo"] = titulo;
        h["artista"] = "Art";
        h["enlace"] = "";
        h["spotify"] = "";
        h["tc"] = tc ? json(*tc) : json();
    }
    return h;
}

// A record without an "ok" key reads the same as one with ok false, so a table using this helper
// cannot tell the two apart.
std::vector<bool> oks(const std::vector<json>& hs) {
    std::vector<bool> v;
    for (const auto& h : hs) v.push_back(h.contains("ok") && h["ok"].get<bool>());
    return v;
}

// Runs with TZ set for the duration of a test.
struct ZonaHoraria {
    std::string antes;
    // Tells an unset TZ from one set to an empty text, which need different restoring.
    bool habia;
    explicit ZonaHoraria(const char* tz) {
        const char* t = std::getenv("TZ");
        habia = t != nullptr;
        // The text is copied before setenv runs, because the pointer from getenv may not survive a
        // change of that variable.
        if (t) antes = t;
        setenv("TZ", tz, 1);
        // The C library keeps its own zone state; tzset makes it read the new TZ now.
        tzset();
    }
    // Being a destructor, this also runs when a failed ASSERT leaves the test early, so later
    // tests get the earlier zone back.
    ~ZonaHoraria() {
        if (habia) setenv("TZ", antes.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
};

}  // namespace

TEST(ContadorTest, BudgetAndCut) {
    struct C { double limite; int si; };
    // A limit of 0 or below still grants one query, and a fraction is cut: 2.9 grants 2.
    for (const C c : {C{1, 1}, C{0, 1}, C{-5, 1}, C{2.9, 2}}) {
        songs::_Contador k(c.limite);
        int n = 0;
        // Five attempts exceed each limit in the table, so the sum shows how many were granted and
        // that the rest were refused.
        for (int i = 0; i < 5; ++i) n += k.reservar();
        EXPECT_EQ(n, c.si) << c.limite;
        EXPECT_EQ(k.quedan(), 0);
        EXPECT_EQ(k.enviadas(), c.si);
        EXPECT_EQ(k.aviso(), "");
    }
    songs::_Contador a(100);
    // Five failures, a success, then five more failures make ten in total but a streak of only
    // five, so the counter stays open. The next one is the sixth in a row and cuts it, with 5 + 5
    // + 1 = 11 failures counted.
    for (int i = 0; i < 5; ++i) a.resultado(false, "x");
    a.resultado(true);
    for (int i = 0; i < 5; ++i) a.resultado(false);
    EXPECT_FALSE(a.cortado());
    a.resultado(false);
    EXPECT_TRUE(a.cortado());
    EXPECT_EQ(a.quedan(), 0);
    EXPECT_FALSE(a.reservar());
    // A success that arrives after the cut does not reopen the counter.
    a.resultado(true);
    EXPECT_TRUE(a.cortado());
    EXPECT_EQ(a.fallidas(), 11);
    // The last six failures carried no text, yet the notice shows "x": the reason given before the
    // success is kept.
    EXPECT_EQ(a.aviso(), "He parado la búsqueda: AudD ha fallado 6 veces seguidas (x). Así no se gastan más consultas.");
    // With no failure text at all, the notice falls back to "sin respuesta".
    songs::_Contador b(10);
    for (int i = 0; i < 6; ++i) b.resultado(false);
    EXPECT_EQ(b.aviso(),
              "He parado la búsqueda: AudD ha fallado 6 veces seguidas (sin respuesta). Así no se gastan más consultas.");
}

TEST(ContadorTest, ThreadsGetExactlyNReservations) {
    for (int n : {1, 7, 250}) {
        songs::_Contador k(n);
        // Atomic because eight threads add to it at once.
        std::atomic<int> si{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < 8; ++t)
            ts.emplace_back([&] {
                // Eight threads with 100 tries each make 800 attempts, well above the largest
                // limit of 250, so the threads compete for the last reservations.
                for (int i = 0; i < 100; ++i) si += k.reservar();
            });
        for (auto& t : ts) t.join();
        EXPECT_EQ(si.load(), n);
        EXPECT_EQ(k.enviadas(), n);
    }
}

TEST(ConfirmacionTest, SongKey) {
    // The key is lower case, accents included, and the expected text is 14 characters long with
    // "á" counted as one.
    EXPECT_EQ(songs::_clave_t("ÁRBOL Grande de la casa"), "árbol grande d");
    // "bohemian rhaps" already fills the 14 characters, so the suffix lies beyond the cut and both
    // titles share a key.
    EXPECT_EQ(songs::_clave_t("Bohemian Rhapsody"), songs::_clave_t("bohemian rhapsody (Remastered 2011)"));
    // This title has only 10 characters, so the start of "(Live)" falls inside the key and keeps
    // the two apart.
    EXPECT_NE(songs::_clave_t("Ten Chars!"), songs::_clave_t("Ten Chars! (Live)"));
}

TEST(ConfirmacionTest, PairsAndLoneHits) {
    const double T = 1.7e9;
    struct C { std::vector<FuenteCancion> f; std::vector<json> h; std::vector<bool> ok; };
    // With tc on both hits, its advance must follow that of ss: from 30 to 60 is 30 s, so tc 10 to
    // 40 fits and 10 to 46, 6 s off, does not. Without a tc on one side, 40 s apart is accepted
    // and 41 is not. Across sources the clock decides: T + 130 equals T + 100 + 30. A lone hit
    // needs a source of at most 600 s, and two unconfirmed songs 60 s apart block each other while
    // 61 s does not.
    const std::vector<C> cases = {
        // Same source, tc advancing with ss (long source so lone hits stay false).
        {{fuente(1000)}, {hit(0, 30, "S", 10.0), hit(0, 60, "S", 40.0)}, {true, true}},
        {{fuente(1000)}, {hit(0, 30, "S", 10.0), hit(0, 60, "S", 46.0)}, {false, false}},
        {{fuente(1000)}, {hit(0, 30, "S", 10.0), hit(0, 70, "S")}, {true, true}},
        {{fuente(1000)}, {hit(0, 30, "S", 10.0), hit(0, 71, "S")}, {false, false}},
        {{fuente(1000)}, {hit(0, 10, "S", 100.0), hit(0, 20, "S", 50.0)}, {false, false}},
        // Two sources: by their start times; one without start: skipped.
        {{fuente(1000, T), fuente(1000, T + 100)}, {hit(0, 130, "S", 20.0), hit(1, 30, "S", 20.0)}, {true, true}},
        {{fuente(1000, T), fuente(1000)}, {hit(0, 130, "S"), hit(1, 130, "S")}, {false, false}},
        // Lone hits in short sources.
        {{fuente(600)}, {hit(0, 10, "S")}, {true}},
        {{fuente(600.5)}, {hit(0, 10, "S")}, {false}},
        {{fuente(300)}, {hit(0, 10, "A"), hit(0, 70, "B")}, {false, false}},
        {{fuente(300)}, {hit(0, 10, "A"), hit(0, 71, "B")}, {true, true}},
        {{fuente(300)}, {hit(0, 10, "A"), hit(0, 40, "B", 5.0), hit(0, 50, "B", 15.0)}, {true, true, true}},
        // Untitled records are left alone.
        {{fuente(300)}, {hit(0, 10, nullptr), hit(0, 20, "")}, {false, false}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // The marks are written into the records themselves, so each case works on a copy of the
        // constant table.
        auto h = cases[i].h;
        songs::marcar_confirmadas(h, cases[i].f);
        EXPECT_EQ(oks(h), cases[i].ok) << "case " << i;
    }
    // Checks what oks cannot show: an untitled record gets no "ok" key at all, not even a false
    // one.
    std::vector<json> sin = {hit(0, 10, nullptr)};
    songs::marcar_confirmadas(sin, {fuente(300)});
    EXPECT_FALSE(sin[0].contains("ok"));
}

TEST(ConfirmacionTest, CheckSnippets) {
    const double T = 1.7e9;
    auto ss_of = [](const std::vector<json>& e) {
        std::vector<double> v;
        for (const auto& x : e) v.push_back(x["ss"].get<double>());
        return v;
    };
    // The check snippet is expected 6 s after the hit, half of its 12 s: 290 + 6 = 296, which fits
    // in a source of 1300 s.
    std::vector<json> h = {hit(0, 290, "S")};
    auto e = songs::confirmar({fuente(1300)}, h);
    EXPECT_EQ(ss_of(e), (std::vector<double>{296}));
    h = {hit(0, 290, "S")};
    e = songs::confirmar({fuente(300, T)}, h);  // lone in a clip: confirmed, no check
    EXPECT_TRUE(e.empty());
    // Two songs 40 s apart in a short clip stay unconfirmed, so both are checked. For A, a 12 s
    // snippet at 296 would run past the end at 300, so it goes 6 s back to 284; B fits forward at
    // 256.
    h = {hit(0, 290, "A"), hit(0, 250, "B")};
    e = songs::confirmar({fuente(300, T)}, h);
    ASSERT_EQ(ss_of(e), (std::vector<double>{284, 256}));
    // Comparing the dumped texts also tells 284.0 from 284, which comparing the JSON values would
    // treat as equal.
    EXPECT_EQ(e[0].dump(), json({{"fuente", 0}, {"ss", 284.0}, {"dur", 12.0}, {"reloj", T + 284},
                                 {"comprobacion", true}}).dump());
    // The place at 36 is only 0.4 s from a record that already exists at 36.4, even though that
    // one is untitled, so the check moves back to 24.
    h = {hit(0, 30, "S"), hit(0, 36.4, nullptr)};
    EXPECT_EQ(ss_of(songs::confirmar({fuente(1000)}, h)), (std::vector<double>{24}));
    // In a source of 7 s neither direction has room: 0 + 6 + 12 passes the end and 0 - 6 is
    // negative.
    h = {hit(0, 0, "A"), hit(0, 0.5, "B")};
    EXPECT_TRUE(songs::confirmar({fuente(7)}, h).empty());
    h = {hit(0, 100, "A"), hit(0, 100.4, "B")};  // the second may not take 106 again
    EXPECT_EQ(ss_of(songs::confirmar({fuente(1000)}, h)), (std::vector<double>{106, 94.4}));
    h = {hit(0, 100, "A")};
    // A hit that is itself a check does not ask for another check.
    h[0]["comprobacion"] = true;
    EXPECT_TRUE(songs::confirmar({fuente(1000)}, h).empty());
}

TEST(AgruparTest, SongsFromHits) {
    // The expected "hora" texts are local times, so the zone has to be fixed for the whole test.
    ZonaHoraria tz("Europe/Madrid");
    const double T = 1686398400.0;  // 2023-06-10 12:00:00 UTC, 14:00 in Madrid
    // The second source starts 100 s after the first on the clock and on the timeline alike. The
    // third has neither, so its hits can only be placed by their second within the file.
    std::vector<FuenteCancion> fs = {fuente(3600, T, "rec.wav", 0.0), fuente(300, T + 100, "C0012.MP4", 100.0),
                                     fuente(300, std::nullopt, "x.mp4")};
    // Same song 599 s apart joins; 600 s apart splits; A B A gives three songs.
    std::vector<json> h = {hit(0, 30, "Uno", 30.0, T + 30), hit(0, 629, "Uno", std::nullopt, T + 629),
                           hit(0, 1229, "Uno", std::nullopt, T + 1229), hit(0, 1300, "Dos", 12.0, T + 1300),
                           hit(0, 1420, "Uno", 905.0, T + 1420)};
    auto c = songs::agrupar(h, fs);
    // The four are Uno at 30 and 629, Uno at 1229, Dos at 1300 and Uno again at 1420.
    ASSERT_EQ(c.size(), 4u);
    // The start is the hit's second less its tc, 30 - 30 = 0, which gives 14:00 and timeline
    // position 0.
    EXPECT_EQ(c[0].dump(), json::parse(R"({"veces":2,"ya_sonaba":false,"confirmada":false,"titulo":"Uno",
        "artista":"Art","enlace":"","spotify":"","hora":"14:00","archivo":"rec.wav","en_archivo_s":0,
        "pos_tl":0.0,"fuentes":["rec.wav"]})").dump());
    EXPECT_EQ(c[1]["veces"], 1);
    EXPECT_EQ(c[2]["titulo"], "Dos");
    EXPECT_EQ(c[2]["ya_sonaba"], false);
    // 1300 - 12 = 1288 s, which is 21 min 28 s after 14:00.
    EXPECT_EQ(c[2]["en_archivo_s"], 1288);
    EXPECT_EQ(c[2]["hora"], "14:21");
    EXPECT_EQ(c[3]["en_archivo_s"], 1420);  // tc above 900 ignored for the start...
    EXPECT_EQ(c[3]["ya_sonaba"], false);    // ...and 905 is not above 1420 + 2
    // Two sources at the same moment: one song, both names; unclocked hits join by source.
    h = {hit(1, 20, "Tres", 10.0, T + 120), hit(0, 120, "Tres", 10.0, T + 120), hit(2, 100, "Tres"),
         hit(2, 250, "Tres"), hit(2, 120.5, "Cuatro", 0.0)};
    c = songs::agrupar(h, fs);
    // Both clocked hits fall on T + 120 and make one song. The three in x.mp4 are taken by their
    // second, 100, 120.5 and 250, not in list order, so Cuatro splits Tres in two.
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0]["archivo"], "C0012.MP4");
    EXPECT_EQ(c[0]["fuentes"], json({"C0012.MP4", "rec.wav"}));
    EXPECT_EQ(c[0]["veces"], 2);
    // The source sits at 100 on the timeline and the song began at 20 - 10 = 10 within it.
    EXPECT_EQ(c[0]["pos_tl"], 110.0);
    EXPECT_EQ(c[1]["titulo"], "Tres");
    EXPECT_EQ(c[1]["hora"], "");
    EXPECT_TRUE(c[1]["pos_tl"].is_null());
    EXPECT_EQ(c[2]["titulo"], "Cuatro");
    EXPECT_EQ(c[2]["en_archivo_s"], 120);  // 120.5 to even
    EXPECT_EQ(c[3]["titulo"], "Tres");
    EXPECT_TRUE(songs::agrupar(h = {hit(0, 1, nullptr)}, fs).empty());
}

TEST(CsvTest, GoldenBytesAndPartialWrite) {
    std::vector<json> cs = {
        {{"veces", 3}, {"confirmada", true}, {"titulo", "Title"}, {"artista", "Artist"}, {"enlace", ""},
         {"hora", "21:47"}, {"archivo", "C0012.MP4"}, {"en_archivo_s", 754}},
        {{"veces", 1}, {"confirmada", false}, {"titulo", "Dí \"sí\"; ya"}, {"artista", "Ñu y Ö"},
         {"enlace", "https://x/y"}, {"hora", ""}, {"archivo", "a;b.wav"}, {"en_archivo_s", 0}},
    };
    // The bytes start with a UTF-8 byte order mark, fields are split by semicolons and lines end
    // in CRLF. A field holding a semicolon or a quote is wrapped in quotes, with inner quotes
    // doubled.
    const std::string want =
        "\xEF\xBB\xBFHora;Canción;Artista;Confirmada;Veces detectada;Archivo;Segundo en el archivo;Enlace\r\n"
        "21:47;Title;Artist;sí;3;C0012.MP4;754;\r\n"
        ";\"Dí \"\"sí\"\"; ya\";Ñu y Ö;dudosa;1;\"a;b.wav\";0;https://x/y\r\n";
    EXPECT_EQ(songs::texto_csv(cs), want);
    // An empty list still gives the header line.
    EXPECT_EQ(songs::texto_csv({}),
              "\xEF\xBB\xBFHora;Canción;Artista;Confirmada;Veces detectada;Archivo;Segundo en el archivo;Enlace\r\n");
    base::TempDir d("songs_csv_");
    const auto ruta = (d.path() / "l.csv").string();
    songs::guardar_csv(cs, ruta);
    EXPECT_EQ(base::read_file(ruta), want);
    // A write that fails leaves the earlier file whole and no partial file.
    std::filesystem::create_directory(ruta + ".parcial");
    // The directory takes the name the partial file needs, and the file inside keeps it from being
    // removed as an empty directory, so the write has to fail.
    std::ofstream(ruta + ".parcial/bloqueo") << "x";
    EXPECT_THROW(songs::guardar_csv({}, ruta), std::exception);
    EXPECT_EQ(base::read_file(ruta), want);
}

TEST(HoraInicioTest, RecorderAndCameraForms) {
    ZonaHoraria tz("Europe/Madrid");
    struct C { const char* created; const char* fecha; std::optional<double> want; };
    // A bare time needs a date and is read in the local zone, so the same 14:03:22 is 12:03:22 UTC
    // in June and 13:03:22 in January. A full timestamp is read as UTC, with or without the Z, and
    // needs no date. Fractions are accepted only in the full form; 31 June and the 2004 timestamp
    // give no value.
    const C cases[] = {
        {"14:03:22", "2023-06-10", 1686398602.0},      // 12:03:22 UTC (summer time)
        {" 14:03:22 ", " 2023-06-10 ", 1686398602.0},
        {"14:03:22", "2023-01-10", 1673355802.0},      // 13:03:22 UTC (winter time)
        {"14:03:22", "", std::nullopt},
        {"14:03:22", "2023:06:10", std::nullopt},
        {"", "2023-06-10", std::nullopt},
        {"14:03:22.5", "2023-06-10", std::nullopt},
        {"25:03:22", "2023-06-10", std::nullopt},
        {"14:03:22", "2023-06-31", std::nullopt},
        {"2023-06-10T12:03:22.000000Z", "", 1686398602.0},
        {"2023-06-10 12:03:22", "", 1686398602.0},
        {"2004-06-10T12:03:22Z", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(audio::hora_inicio(c.created, c.fecha), c.want) << c.created << "|" << c.fecha;
}
