// The case runner's rule table, the repeatability comparison, the battery's console lines and the
// long test's clip layout.
#include <gtest/gtest.h>

#include "autoprueba/caso.h"
#include "autoprueba/pruebas.h"
#include "autoprueba/senales.h"

using namespace autoprueba;
using base::json;

// Each row gives one judgement's inputs and the exact messages and precision it must return.
// Expectation, outcome and error size decide together: an expected sync that lands as "hora" 0.2 s
// off is an ordinary failure, while at 0.7 s it becomes a serious one and the ordinary message is
// not added.
TEST(Juicio, RuleTable) {
    struct Caso {
        std::string esperado, resultado;
        // Seconds, signed. Empty when there is no error to measure, as in the "ilegible" outcome;
        // the messages turn it into milliseconds for small errors and seconds for large ones.
        std::optional<double> error;
        bool nulo;
        double tol;
        std::vector<std::string> fallos, graves;
        // Magnitude only, so an error of -0.04 is expected back as 0.04. Empty means the clip does
        // not count towards the precision figures.
        std::optional<double> precision;
    };
    // Rows come in near pairs to pin the limits. An error of 0.045 s fails under TOL_SYNC but
    // passes with a tolerance of 0.05, while 0.04 passes under both. For "sync_o_nosync" the wider
    // tolerance accepts 0.045 yet records no precision, whereas 0.01 is recorded. The rows with
    // nulo set are serious even when a sync was expected, and an unknown expectation yields
    // nothing.
    const std::vector<Caso> casos = {
        {"sync", "sync", 0.6, false, TOL_SYNC, {}, {"F COLOCADO MAL: se va 0.60 s"}, {}},
        {"sync", "sync", -0.6, false, TOL_SYNC, {}, {"F COLOCADO MAL: se va -0.60 s"}, {}},
        {"sync", "sync", 0.045, false, TOL_SYNC, {"F sincroniza pero con 45 ms de error"}, {}, {}},
        {"sync", "sync", -0.045, false, TOL_SYNC, {"F sincroniza pero con -45 ms de error"}, {}, {}},
        {"sync", "sync", 0.045, false, 0.05, {}, {}, 0.045},
        {"sync", "sync", -0.04, false, TOL_SYNC, {}, {}, 0.04},
        {"sync_o_nosync", "sync", 0.045, false, 0.05, {}, {}, {}},
        {"sync_o_nosync", "sync", 0.01, false, TOL_SYNC, {}, {}, 0.01},
        {"sync_o_nosync", "nosync", {}, false, TOL_SYNC, {}, {}, {}},
        {"sync", "hora", 0.2, false, TOL_SYNC, {"F debería sincronizar y ha quedado hora"}, {}, {}},
        {"sync", "hora", 0.7, false, TOL_SYNC, {}, {"F COLOCADO MAL: se va 0.70 s"}, {}},
        {"sync", "ilegible", {}, false, TOL_SYNC, {"F debería sincronizar y ha quedado ilegible"}, {}, {}},
        {"nosync", "sync", {}, true, TOL_SYNC, {}, {"F se ha colocado, pero no tiene nada en común con la boda"}, {}},
        {"sync", "sync", {}, true, TOL_SYNC, {}, {"F se ha colocado, pero no tiene nada en común con la boda"}, {}},
        {"nosync", "sync", 0.3, false, TOL_SYNC, {}, {}, {}},
        {"ilegible", "hora", 0.1, false, TOL_SYNC, {"F es ilegible pero aparece como hora"}, {}, {}},
        {"ilegible", "nosync", {}, false, TOL_SYNC, {}, {}, {}},
        {"nosync", "ilegible", {}, false, TOL_SYNC, {}, {}, {}},
        {"otra cosa", "sync", 0.2, false, TOL_SYNC, {}, {}, {}},
    };
    for (const auto& c : casos) {
        const Juicio j = juzgar("F", c.esperado, c.resultado, c.error, c.nulo, c.tol);
        EXPECT_EQ(j.fallos, c.fallos) << c.esperado << " " << c.resultado;
        EXPECT_EQ(j.graves, c.graves) << c.esperado << " " << c.resultado;
        // Exact equality holds because the error is handed back with only its sign dropped, not
        // recalculated.
        EXPECT_EQ(j.precision, c.precision) << c.esperado << " " << c.resultado;
    }
}

TEST(Repetible, ComparisonText) {
    const json a = {{"A001.MP4", 12.000001}, {"B.MOV", 3.0}};
    const json b = {{"A001.MP4", 12.000002}, {"B.MOV", 3.0}, {"C.WAV", 190.0}};
    EXPECT_EQ(comparar_posiciones(&a, &a), std::vector<std::string>{});
    // B.MOV is equal on both sides and stays out of the list. A difference of one microsecond is
    // enough to be reported, and a clip found on one side only shows None for the other.
    EXPECT_EQ(comparar_posiciones(&a, &b),
              std::vector<std::string>{"dos sincronizaciones iguales dan resultados distintos: "
                                       "[('A001.MP4', (12.000001, 12.000002)), ('C.WAV', (None, 190.0))]"});
    // Two missing results count as a problem even though nothing differs, hence the empty list in
    // the message. The same goes for two empty objects below: agreement over no clips proves
    // nothing.
    EXPECT_EQ(comparar_posiciones(nullptr, nullptr),
              std::vector<std::string>{"dos sincronizaciones iguales dan resultados distintos: []"});
    const json vacio = json::object();
    EXPECT_EQ(comparar_posiciones(&vacio, &vacio).size(), 1u);
    // All five names differ, but the message lists only the first three, which keeps it short for
    // a large job.
    json x, y;
    for (int i = 0; i < 5; ++i) {
        x["f" + std::to_string(i)] = i * 1.0;
        y["f" + std::to_string(i)] = i * 1.0 + 0.5;
    }
    const std::string t = comparar_posiciones(&x, &y)[0];
    EXPECT_EQ(std::count(t.begin(), t.end(), '('), 6);  // three entries, two parentheses each
}

// A job still running after the wait is judged on its temporary folder too; each problem comes
// in the order the checks are made.
TEST(Cancelar, ChecksInOrderWhateverTheEnd) {
    using V = std::vector<std::string>;
    const std::string no_para = "al cancelar, la sincronización no se detiene";
    const std::string quedan = "al cancelar quedan archivos temporales";
    // The line break matters: the whole result text must be carried into the message, not just its
    // first line.
    const std::string fallo = "error: Traceback\nRuntimeError: x";
    struct Case {
        bool termino;
        // Empty when the job has not ended, so there is no outcome to report; the two rows with
        // termino false use it.
        std::optional<std::string> resultado;
        bool temporales;
        V esperado;
    } cases[] = {
        {true, "cancelado", false, {}},
        {true, "terminó", false, {}},
        {true, "cancelado", true, {quedan}},
        {true, fallo, true, {"al cancelar da un error: " + fallo, quedan}},
        {false, std::nullopt, true, {no_para, quedan}},
        {false, std::nullopt, false, {no_para}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(autoprueba::problemas_cancelar(c.termino, c.resultado, c.temporales), c.esperado)
            << c.termino << " " << c.resultado.value_or("none") << " " << c.temporales;
}

// The detail line has fixed columns: 46 characters for the name (8 + 38 here), 18 for the
// expectation (4 + 14), 8 for the outcome and 7 for the signed error, so "+12.3" gets two leading
// blanks.
TEST(Consola, BatteryLines) {
    const json d = {{"archivo", "A001.MP4"}, {"esperado", "sync"}, {"resultado", "sync"}, {"error_ms", 12.3}, {"nota", ""}};
    EXPECT_EQ(linea_detalle(d), "   A001.MP4" + std::string(38, ' ') + " esperado sync" + std::string(14, ' ') +
                                    " -> sync    " + " " + "  +12.3 ms ");
    json e = d;
    e["error_ms"] = -0.4;
    e["nota"] = "otra boda";
    EXPECT_TRUE(linea_detalle(e).ends_with("    -0.4 ms (otra boda)"));
    e["error_ms"] = nullptr;
    e["nota"] = "";
    EXPECT_TRUE(linea_detalle(e).ends_with("-> sync      "));  // both texts empty: two blanks
    // A name longer than its column is cut at 46 characters, so the columns after it stay aligned.
    e["archivo"] = std::string(50, 'x');
    EXPECT_NE(linea_detalle(e).find(std::string(46, 'x') + " esperado"), std::string::npos);
    EXPECT_EQ(linea_detalle(e).find(std::string(47, 'x')), std::string::npos);
    // A note that is not text has to raise an error instead of being printed in some converted
    // form.
    e["nota"] = 3;
    EXPECT_ANY_THROW(linea_detalle(e));
    // One serious entry is enough for the bad verdict, although the list of ordinary failures is
    // empty. The time and worst error are absent here, as for a case that broke off early, and
    // both print as None.
    const json fallido = {{"caso", "x"}, {"descripcion", ""}, {"fallos", json::array()}, {"graves", {"ERROR al sincronizar:\nX"}}, {"detalle", json::array()}};
    EXPECT_EQ(linea_resumen(fallido), "   -> CON PROBLEMAS · peor None ms · None s");
    const json bien = {{"fallos", json::array()}, {"graves", json::array()}, {"segundos", 4.0}, {"peor_error_ms", 12.3}};
    EXPECT_EQ(linea_resumen(bien), "   -> BIEN · peor 12.3 ms · 4.0 s");
    EXPECT_EQ(py_lista({"repetible", "cancelar"}), "['repetible', 'cancelar']");
    // Quoting follows Python: single quotes by default, double quotes when the text holds only a
    // single quote, and single quotes with an escape when it holds both kinds.
    EXPECT_EQ(py_lista({"it's", "a\\b\n", "'\""}), "[\"it's\", 'a\\\\b\\n', '\\'\"']");
    // Keys keep the order they were written in, since "minutos" comes out before
    // "memoria_pico_mb", and 812.0 keeps its decimal.
    EXPECT_EQ(py_valor(json{{"minutos", 90}, {"memoria_pico_mb", 812.0}, {"ok", true}, {"x", nullptr}}),
              "{'minutos': 90, 'memoria_pico_mb': 812.0, 'ok': True, 'x': None}");
}

namespace {

// Fills only the identity of a clip. The id must match the keys used in the job's synced and
// positions, and the name must match a "file" entry of the case.
engine::Clip clip_llamado(int id, const std::string& nombre) {
    engine::Clip c;
    c.id = id;
    c.name = nombre;
    c.path = "/boda/" + nombre;
    return c;
}

}  // namespace

// The judging steps read every start through the job's positions; a clip the job never gave a
// start (the reference among them) is a failure of the case, not an exception out of the runner.
TEST(Juicio, ClipWithoutPositionIsAFailureOfTheCase) {
    const CasoPrueba caso = json::parse(R"({"nombre": "c", "descripcion": "d", "archivos": [
        {"file": "REF.WAV", "expect": "sync", "start": 0},
        {"file": "CAM.MP4", "expect": "sync", "start": 12.5},
        {"file": "TEL.MP4", "expect": "sync", "start": 40}]})");
    struct Caso {
        std::string nombre;
        std::map<int, double> positions;
        std::vector<std::string> fallos;
        // Milliseconds for CAM.MP4, or null when no error can be worked out.
        json error_cam;
    };
    // With CAM.MP4 at 12.51 against an expected 12.5, the error is 10 ms; the raw difference of
    // doubles is not exactly 0.01, so the exact comparison relies on rounding. Without the
    // reference's start no clip can be measured, yet only one message is expected, not one per
    // clip.
    const std::vector<Caso> casos = {
        {"todos colocados", {{0, 0.0}, {1, 12.51}, {2, 40.0}}, {}, 10.0},
        {"referencia sin posición", {{1, 12.5}, {2, 40.0}},
         {"REF.WAV es la referencia y no tiene posición en la línea de tiempo"}, nullptr},
        {"clip sin posición", {{0, 0.0}, {2, 40.0}},
         {"CAM.MP4 ha quedado sync pero no tiene posición en la línea de tiempo"}, nullptr},
    };
    for (const auto& k : casos) {
        engine::SyncResult job;
        job.clips = {clip_llamado(0, "REF.WAV"), clip_llamado(1, "CAM.MP4"), clip_llamado(2, "TEL.MP4")};
        // All three count as synced in every row, so the missing position contradicts the job's
        // own outcome.
        job.synced = {0, 1, 2};
        job.positions = k.positions;
        ResultadoCaso r = {{"fallos", json::array()}, {"graves", json::array()}, {"detalle", json::array()}};
        ASSERT_NO_THROW(juzgar_archivos(caso, job, r)) << k.nombre;
        EXPECT_EQ(r["fallos"].get<std::vector<std::string>>(), k.fallos) << k.nombre;
        EXPECT_TRUE(r["graves"].empty()) << k.nombre;
        // The row for a clip without a position is still written; stopping here keeps the index
        // below within range.
        ASSERT_EQ(r["detalle"].size(), 3u) << k.nombre;
        EXPECT_EQ(r["detalle"][1]["error_ms"], k.error_cam) << k.nombre;
    }
}

// Only the complete prefix, colon and blank included, counts as already present. "XML sin clips"
// merely begins with the same letters, so it still receives "XML: ".
TEST(Juicio, TimelineProblemsCarryTheirPrefixOnce) {
    EXPECT_EQ(con_prefijo("FCPXML: ", "FCPXML: A desplazado -0.041 s"), "FCPXML: A desplazado -0.041 s");
    EXPECT_EQ(con_prefijo("FCPXML: ", "clip sin asset: A"), "FCPXML: clip sin asset: A");
    EXPECT_EQ(con_prefijo("XML: ", "XML sin clips"), "XML: XML sin clips");
}

// Clips last 60 s, so starts 61 s apart leave a gap of at least one second. At 10 minutes the
// starts must lie between 60 and 540 s, about 68.6 s per step; only some 7.6 s of that can go to
// jitter, and a full 30 s could make neighbours overlap.
TEST(Larga, ClipsOfOneDeviceNeverOverlapWhereTheyFit) {
    for (const int minutos : {10, 12, 14, 15, 30, 90}) {
        const double T = minutos * 60.0;
        Rng rng(5);
        const std::vector<double> s = inicios_larga(T, rng);
        ASSERT_EQ(s.size(), 8u);
        EXPECT_GE(s.front(), 60.0) << minutos;
        EXPECT_LE(s.back() + 60.0, T) << minutos;
        for (size_t i = 1; i < s.size(); ++i) EXPECT_GE(s[i] - s[i - 1], 61.0) << minutos << " clip " << i;
    }
    // A long recording keeps the even spread with up to 30 s of jitter, one draw per clip.
    Rng rng(5), ref(5);
    const std::vector<double> s = inicios_larga(5400.0, rng);
    // The reference generator repeats the draws in clip order. The last clip starts at 5220 s
    // before jitter, so it ends by 5310 s, inside the 5400 s recording.
    for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(s[i], 60.0 + 5160.0 * i / 7.0 + ref.uniform(0, 30));
    // Equal next values show that exactly eight draws were used; one more or fewer would shift
    // whatever is generated afterwards.
    EXPECT_EQ(rng.random(), ref.random());
}
