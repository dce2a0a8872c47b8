// The caller side of the AI worker: request text, protocol lines, failure message, and whole
// runs against fake workers (Python scripts the tests write) for progress, result, failure,
// cancel and clean-up, and the cached availability probe.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>

#include "ai/externo.h"
#include "audio/cancel.h"
#include "base/files.h"
#include "base/threads.h"

namespace fs = std::filesystem;
using ai::json;

namespace {

TEST(PeticionIA, KeysInOrderSortedOriginalsAndExtraInPlace) {
    std::string r = ai::peticion_ia("separar", "/m/Boda ñ.mp4", "/out", {"/z.wav", "/a.wav", "/É.wav"}, 60,
                                    2, json{{"solo_habla", false}, {"carpeta", "/otra"}});
    EXPECT_EQ(r,
              "{\"_fn\": \"separar\", \"src\": \"/m/Boda \\u00f1.mp4\", \"carpeta\": \"/otra\", "
              "\"originales\": [\"/a.wav\", \"/z.wav\", \"/\\u00c9.wav\"], \"trozo_s\": 60.0, "
              "\"solape_s\": 2.0, \"solo_habla\": false}");
    // Without an extra object the request ends at "solape_s", and an empty list of originals is
    // still written as []. The integer arguments come out as 0.0, like 60 as 60.0 above, so the
    // numbers must be floating point when they are written.
    std::string p = ai::peticion_ia("pelicula", "/f.mp4", "/sep", {}, 0, 0);
    EXPECT_EQ(p, "{\"_fn\": \"pelicula\", \"src\": \"/f.mp4\", \"carpeta\": \"/sep\", \"originales\": [], "
                 "\"trozo_s\": 0.0, \"solape_s\": 0.0}");
}

TEST(ProtocoloIA, ReadsProgressResultAndIgnoresTheRest) {
    struct Case {
        std::string line;
        ai::LineaIA::Tipo tipo;
        double frac;
        std::string msg;
    };
    // A progress line needs a number after the P. One space separates it from the message, so of
    // the two spaces in "P 1.0000  dos espacios" the second belongs to the message. F and D take a
    // non-empty JSON string, whose decoded path is returned in `mensaje`; a bare path, an empty
    // string or an array makes the line `otra`, with the fraction at 0 and the message empty.
    const Case cases[] = {
        {"P 0.2500\n", ai::LineaIA::progreso, 0.25, ""},
        {"P 0.5000 Separando voces… 3/4\n", ai::LineaIA::progreso, 0.5, "Separando voces… 3/4"},
        {"P 1.0000  dos espacios", ai::LineaIA::progreso, 1.0, " dos espacios"},
        {"P abc mensaje\n", ai::LineaIA::otra, 0, ""},
        {"P\n", ai::LineaIA::otra, 0, ""},
        {"cargando modelo\n", ai::LineaIA::otra, 0, ""},
        {"", ai::LineaIA::otra, 0, ""},
        {"F \"/out/A - voces.wav.parcial\"\n", ai::LineaIA::archivo, 0, "/out/A - voces.wav.parcial"},
        {"D \"/out/Brisvane - voces y m\\u00fasica\"", ai::LineaIA::carpeta, 0, "/out/Brisvane - voces y música"},
        {"F /sin/comillas\n", ai::LineaIA::otra, 0, ""},
        {"F \"\"\n", ai::LineaIA::otra, 0, ""},
        {"D [1]\n", ai::LineaIA::otra, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto l = ai::leer_linea_ia(c.line);
        EXPECT_EQ(l.tipo, c.tipo);
        EXPECT_DOUBLE_EQ(l.fraccion, c.frac);
        EXPECT_EQ(l.mensaje, c.msg);
    }
    auto r = ai::leer_linea_ia("R {\"voces\": \"/s/v.wav\", \"habla\": [0.1, 0.9]}\n");
    ASSERT_EQ(r.tipo, ai::LineaIA::resultado);
    EXPECT_EQ(r.valor["voces"], "/s/v.wav");
    EXPECT_EQ(r.valor["habla"].size(), 2u);
    // A line that begins as a result but does not parse throws instead of counting as `otra`. A
    // whole run depends on this too: the "result line that is not JSON" case further down expects
    // the call to fail at once, not to wait for the worker to end.
    EXPECT_THROW(ai::leer_linea_ia("R {roto"), std::invalid_argument);
}

TEST(ProtocoloIA, FailureMessageFromTheErrorTail) {
    // Empty text, or text of blank lines alone, gives the bare sentence without a colon.
    EXPECT_EQ(ai::mensaje_fallo(""), "la separación ha fallado");
    EXPECT_EQ(ai::mensaje_fallo(" \n\n"), "la separación ha fallado");
    EXPECT_EQ(ai::mensaje_fallo("Traceback\n  x\nRuntimeError: sin memoria\n\n  \n"),
              "la separación ha fallado: RuntimeError: sin memoria");
    // Only the last non-blank line is used, so "primera" is dropped, and that line is cut to its
    // last 600 characters: of 700 x and one ñ, 599 x and the ñ remain. The limit counts characters
    // and not bytes. The ñ takes two bytes in UTF-8, so a limit of 600 bytes would keep only 598
    // x.
    std::string big = "primera\n" + std::string(700, 'x') + "ñ";
    std::string m = ai::mensaje_fallo(big);
    EXPECT_EQ(m, "la separación ha fallado: " + std::string(599, 'x') + "ñ");
}

// A temporary folder with fake worker scripts; BRISVANE_IA_TRABAJADOR points at the one in use.
class WorkerE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep apart tests that run at the same time in separate
        // processes. Removing the folder first clears what an interrupted run with the same id may
        // have left.
        dir_ = fs::temp_directory_path() / ("bv_ai_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "out");
        // The availability answer is cached for the whole process, so without this a test could
        // get the answer found for the previous test's worker.
        ai::olvidar_disponibilidad();
    }
    void TearDown() override {
        ::unsetenv("BRISVANE_IA_TRABAJADOR");
        // Forgotten after the variable is removed, so the next question is answered without this
        // test's script, which is about to be deleted.
        ai::olvidar_disponibilidad();
        fs::remove_all(dir_);
    }
    // Writes a Python worker with the given body (argv[1] code folder, argv[2] request; `req` is
    // the decoded request) and makes it the worker in use.
    void worker(const std::string& body) {
        fs::path p = dir_ / "trabajador.py";
        // The fixed opening answers the probe itself: with --probar it appends an x to "probes",
        // prints the contents of "modelos_sonda" as an M line if that file exists, and exits. The
        // test's body therefore runs only for real requests, and the length of "probes" is the
        // number of probes made. Both files are found beside the script, that is, in dir_. The
        // stream is a temporary, so the script is fully written and closed when the statement
        // ends.
        std::ofstream(p) << "#!/usr/bin/python3\nimport json, sys, time, os\n"
                            "if sys.argv[1] == '--probar':\n"
                            "    open(os.path.join(os.path.dirname(sys.argv[0]), 'probes'), 'a').write('x')\n"
                            "    m = os.path.join(os.path.dirname(sys.argv[0]), 'modelos_sonda')\n"
                            "    if os.path.exists(m): print('M ' + open(m).read(), flush=True)\n"
                            "    sys.exit(0)\n"
                            "req = json.loads(sys.argv[2])\n"
                         << body << "\n";
        // The execute permission lets the script be started directly through its #! line.
        fs::permissions(p, fs::perms::owner_all);
        ::setenv("BRISVANE_IA_TRABAJADOR", p.c_str(), 1);
    }
    std::string out() const { return (dir_ / "out").string(); }
    fs::path dir_;
};

TEST_F(WorkerE2E, ProgressThenTheLastResultWhateverTheStatus) {
    // Of the three P lines only two reach the callback, since "nada" is not a number, and "ruido"
    // is passed over. Two R lines are printed so that the test can tell the last one wins, and
    // status 3 shows that a result already read counts even if the worker then ends with an error.
    // The last result echoes parts of the request, which lets the checks see what the worker
    // received.
    worker("print('P 0.1000 Buscando dónde hablan…', flush=True)\n"
           "print('P nada roto', flush=True)\n"
           "print('ruido', flush=True)\n"
           "print('P 0.5000', flush=True)\n"
           "print('R ' + json.dumps({'primero': 1}), flush=True)\n"
           "print('R ' + json.dumps({'voces': req['carpeta'] + '/v.wav', 'fn': req['_fn'], "
           "'arg': sys.argv[1]}, ensure_ascii=True), flush=True)\n"
           "sys.exit(3)");
    std::vector<std::pair<double, std::string>> seen;
    json r = ai::separar_externo("/f.mp4", out(), {}, [&](double f, const std::string& m) { seen.emplace_back(f, m); },
                                 nullptr, 0, 0, "pelicula");
    EXPECT_EQ(r["voces"], out() + "/v.wav");
    EXPECT_EQ(r["fn"], "pelicula");
    EXPECT_EQ(r["arg"], dir_.string());  // the code folder comes first
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(0.1, std::string("Buscando dónde hablan…")));
    EXPECT_EQ(seen[1], std::make_pair(0.5, std::string("")));
}

TEST_F(WorkerE2E, ProgressCallbackValueErrorDropsTheLine) {
    worker("print('P 0.2000 a', flush=True)\nprint('R {}', flush=True)");
    // An invalid_argument from the callback costs only that progress line, and the run goes on to
    // its result. Other exceptions are treated differently: the runtime_error thrown by a callback
    // in AStoppedWorkerAndItsChildrenAreGoneBeforeTheCleanUp ends the run.
    json r = ai::separar_externo("/f", out(), {}, [](double, const std::string&) { throw std::invalid_argument("x"); },
                                 nullptr, 0, 0, "valorar");
    EXPECT_TRUE(r.is_object());
}

TEST_F(WorkerE2E, NoResultFailsWithTheLastErrorLine) {
    // The error text ends in a blank line, which is skipped to reach the ValueError line.
    worker("sys.stderr.write('Traceback\\nValueError: el archivo no tiene audio\\n\\n')\nsys.exit(1)");
    try {
        ai::separar_externo("/f", out(), {}, nullptr, nullptr, 0, 0, "pelicula");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "la separación ha fallado: ValueError: el archivo no tiene audio");
    }
    // Status 0 without an R line is still a failure, and with nothing written to the error output
    // the message is the bare sentence.
    worker("sys.exit(0)");
    try {
        ai::separar_externo("/f", out(), {}, nullptr, nullptr, 0, 0, "pelicula");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "la separación ha fallado");
    }
}

// Python lines announcing what a run makes, as the worker's plugin prints them.
std::string anuncia(const std::vector<std::string>& archivos, const std::vector<std::string>& carpetas = {}) {
    // Each path is encoded twice. Here dump() makes a quoted string that Python reads as a
    // literal, and the script's json.dumps then quotes it again for the protocol, so /out/a is
    // printed as F "/out/a". The flush matters because these workers are often stopped while
    // sleeping, when buffered lines would be lost.
    std::string py;
    for (const auto& c : carpetas) py += "print('D ' + json.dumps(" + json(c).dump() + "), flush=True)\n";
    for (const auto& a : archivos) py += "print('F ' + json.dumps(" + json(a).dump() + "), flush=True)\n";
    return py;
}

// A stopped run removes what it announced, for every operation, and nothing else: a user's folder
// named like a partial file, with its contents, and another job's partial file stay.
TEST_F(WorkerE2E, CancelKillsTheWorkerAndRemovesOnlyWhatItAnnounced) {
    const fs::path o = dir_ / "out", tmp = o / ".dravenel_tmp", nueva = o / "Brisvane - voces y música";
    for (std::string fn : {"pelicula", "separar"}) {
        SCOPED_TRACE(fn);
        // Everything is created again for each operation, because the previous turn's clean-up
        // removed what its worker had announced.
        base::write_file(o / "Boda - voces.wav.parcial", "x");
        fs::create_directories(tmp);
        base::write_file(tmp / "1_2_sep.f32", "x");
        base::write_file(tmp / "1_2_sepv.f32", "x");
        // This folder is announced below with an F line, as if it were a partial file, to check
        // that being announced is not enough for a folder with contents to be removed.
        fs::create_directories(o / "x.parcial");
        base::write_file(o / "x.parcial" / "foto.jpg", "x");
        base::write_file(o / "Boda - Brisvane.xml.parcial", "x");  // the sync's timeline being written
        base::write_file(tmp / "3_4_sep.f32", "x");                // another separation's work file
        fs::create_directories(nueva);
        // The announcements are printed before the progress line, so the caller has read them by
        // the time its callback sets `started`. The sleep then keeps the worker alive until it is
        // stopped, well before its R line.
        worker(anuncia({(o / "Boda - voces.wav.parcial").string(), (tmp / "1_2_sep.f32").string(),
                        (tmp / "1_2_sepv.f32").string(), (o / "x.parcial").string()},
                       {nueva.string()}) +
               "print('P 0.1000 empezando', flush=True)\ntime.sleep(60)\nprint('R {}')");
        base::Event cancel, started;
        // Written by the stopper thread and read only after join(), so it needs no lock.
        std::chrono::steady_clock::time_point asked{};
        // Cancel once the worker is known to be running (its first progress line), however slow it was to start.
        std::thread stopper([&] {
            // The limit keeps the test from hanging if no progress line ever comes: the cancel is
            // then set anyway and the call can return. The check of `started` after the join tells
            // that case from a real cancel in mid-run.
            started.wait_for(std::chrono::seconds(60));
            asked = std::chrono::steady_clock::now();
            cancel.set();
        });
        EXPECT_THROW(ai::separar_externo("/f", out(), {}, [&](double, const std::string&) { started.set(); },
                                         &cancel, 0, 0, fn),
                     audio::Cancelado);
        stopper.join();
        EXPECT_TRUE(started.is_set());
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
        EXPECT_FALSE(fs::exists(o / "Boda - voces.wav.parcial"));
        EXPECT_FALSE(fs::exists(tmp / "1_2_sep.f32"));
        EXPECT_FALSE(fs::exists(tmp / "1_2_sepv.f32"));
        EXPECT_FALSE(fs::exists(nueva));  // made by the run and left empty
        EXPECT_TRUE(fs::exists(o / "x.parcial" / "foto.jpg"));  // a folder, announced or not, is never emptied
        EXPECT_TRUE(fs::exists(o / "Boda - Brisvane.xml.parcial"));
        EXPECT_TRUE(fs::exists(tmp / "3_4_sep.f32"));
    }
}

// True once the process is gone (or only a zombie waiting for whoever adopted it).
bool acabado(int pid) {
    // Signal 0 delivers nothing; it only asks whether the process can be signalled. A zombie still
    // answers, which is why its state is read next.
    if (::kill(pid, 0) != 0) return true;
    std::string stat = base::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the search is for the last one. In "123 (sleep) Z 1" the state letter is two
    // places after it.
    size_t p = stat.rfind(')');
    return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z';
}

bool acaba_pronto(int pid) {
    // Up to 500 waits of 10 ms, about 5 s. This is for the worker's child: once its parent is dead
    // another process adopts it, and when it is reaped no longer depends on the call under test.
    for (int i = 0; i < 500 && !acabado(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return acabado(pid);
}

// However the caller stops a worker (a cancel, a result line it cannot read, its own progress
// callback failing), the worker and anything it started are ended and reaped before the call
// returns, and a "separar" run's leftovers are cleared.
TEST_F(WorkerE2E, AStoppedWorkerAndItsChildrenAreGoneBeforeTheCleanUp) {
    struct Caso {
        std::string nombre, linea;
        bool cancela, callback_falla;
    };
    const Caso casos[] = {
        {"cancel", "P 0.1000 empezando", true, false},
        {"result line that is not JSON", "R {\"voces\": ", false, false},
        {"raising progress callback", "P 0.1000 empezando", false, true},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nombre);
        base::write_file(dir_ / "out" / "Boda - voces.wav.parcial", "x");
        fs::create_directories(dir_ / "out" / ".dravenel_tmp");
        base::write_file(dir_ / "out" / ".dravenel_tmp" / "1_2_sep.f32", "x");
        // Without this, a turn whose worker failed to start would read the process ids of the turn
        // before.
        fs::remove(dir_ / "pids");
        // The ids are written before `linea` is printed, and it is that line which sets off the
        // stop, so the file is there when the test reads it. The D line for .dravenel_tmp allows
        // that folder to be removed once its file is gone.
        worker(anuncia({(dir_ / "out" / "Boda - voces.wav.parcial").string(),
                        (dir_ / "out" / ".dravenel_tmp" / "1_2_sep.f32").string()},
                       {(dir_ / "out" / ".dravenel_tmp").string()}) +
               "import subprocess\n"
               "hijo = subprocess.Popen(['sleep', '60'])\n"
               "open(os.path.join(os.path.dirname(sys.argv[0]), 'pids'), 'w').write('%d %d' % (os.getpid(), hijo.pid))\n"
               "print('" + c.linea + "', flush=True)\n"
               "time.sleep(60)\n");
        base::Event cancel;
        std::chrono::steady_clock::time_point avisado{};
        auto progreso = [&](double, const std::string&) {
            avisado = std::chrono::steady_clock::now();
            // This must not be an invalid_argument, which would only drop the progress line and
            // leave the worker sleeping.
            if (c.callback_falla) throw std::runtime_error("la página se ha cerrado");
            cancel.set();
        };
        auto t0 = std::chrono::steady_clock::now();
        bool cancelado = false, fallo = false;
        try {
            ai::separar_externo("/f", out(), {}, progreso, &cancel, 0, 0, "separar");
        } catch (const audio::Cancelado&) {
            cancelado = true;
        } catch (const std::exception&) {
            fallo = true;
        }
        auto fin = std::chrono::steady_clock::now();
        // Exactly one of the two flags is expected: a cancel ends in Cancelado, and the other two
        // cases end in some other exception.
        EXPECT_EQ(cancelado, c.cancela);
        EXPECT_EQ(fallo, !c.cancela);
        EXPECT_LT(fin - t0, std::chrono::seconds(30));  // never the worker's own 60 s
        if (c.cancela) {
            double ms = std::chrono::duration<double, std::milli>(fin - avisado).count();
            std::printf("cancel to Cancelado: %.0f ms\n", ms);
            EXPECT_LT(ms, 2000.0);
        }
        std::istringstream pids(base::read_file(dir_ / "pids"));
        int worker_pid = 0, hijo_pid = 0;
        pids >> worker_pid >> hijo_pid;
        // These checks stop the test if an id was not read. For kill, process 0 means the caller's
        // own group, so acabado(0) would report on the test itself.
        ASSERT_GT(worker_pid, 0);
        ASSERT_GT(hijo_pid, 0);
        // Checked once, without waiting, because the call must have reaped the worker before
        // returning; the child is given time.
        EXPECT_TRUE(acabado(worker_pid));  // reaped by the call itself
        EXPECT_TRUE(acaba_pronto(hijo_pid));
        EXPECT_FALSE(fs::exists(dir_ / "out" / "Boda - voces.wav.parcial"));
        EXPECT_FALSE(fs::exists(dir_ / "out" / ".dravenel_tmp"));
    }
}

// An entry the clean-up cannot delete stays; the rest is still cleared.
TEST_F(WorkerE2E, CleanUpGoesOnPastAFileItCannotDelete) {
    fs::path fijo = dir_ / "out" / "A - voces.wav.parcial";
    base::write_file(fijo, "x");
    if (std::system(("chattr +i '" + fijo.string() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this file system cannot make a file undeletable (chattr +i)";
    // Takes the flag off at the end of the test body, also when the test leaves early. That comes
    // before TearDown, whose remove_all could not delete the file otherwise.
    struct Soltar {
        fs::path p;
        ~Soltar() { (void)std::system(("chattr -i '" + p.string() + "'").c_str()); }
    } soltar{fijo};
    base::write_file(dir_ / "out" / "B - voces.wav.parcial", "x");
    fs::create_directories(dir_ / "out" / ".dravenel_tmp");
    base::write_file(dir_ / "out" / ".dravenel_tmp" / "1_2_sep.f32", "x");
    base::write_file(dir_ / "out" / ".dravenel_tmp" / "1_2_sepv.f32", "x");
    base::write_file(dir_ / "out" / ".dravenel_tmp" / "otro.wav", "x");
    fs::create_directories(dir_ / "out" / "x.parcial");  // a user's folder, not announced
    base::write_file(dir_ / "out" / "x.parcial" / "nota.txt", "x");
    base::write_file(dir_ / "out" / "Boda - Brisvane.xml.parcial", "x");  // another job's partial file
    const fs::path tmp = dir_ / "out" / ".dravenel_tmp";
    // The undeletable file is announced ahead of the others, which are still expected to go. The
    // worker ends by itself with status 1 and no result, so this also shows that the clean-up
    // follows a failure and not only a cancel.
    worker(anuncia({fijo.string(), (dir_ / "out" / "B - voces.wav.parcial").string(), (tmp / "1_2_sep.f32").string(),
                    (tmp / "1_2_sepv.f32").string()},
                   {tmp.string()}) +
           "sys.stderr.write('sin memoria\\n')\nsys.exit(1)");
    EXPECT_THROW(ai::separar_externo("/f", out(), {}, nullptr, nullptr, 0, 0, "separar"), std::runtime_error);
    EXPECT_TRUE(fs::exists(fijo));
    EXPECT_FALSE(fs::exists(dir_ / "out" / "B - voces.wav.parcial"));
    EXPECT_FALSE(fs::exists(dir_ / "out" / ".dravenel_tmp" / "1_2_sep.f32"));
    EXPECT_FALSE(fs::exists(dir_ / "out" / ".dravenel_tmp" / "1_2_sepv.f32"));
    EXPECT_TRUE(fs::exists(dir_ / "out" / ".dravenel_tmp" / "otro.wav"));  // not ours: the folder stays
    EXPECT_TRUE(fs::exists(dir_ / "out" / "x.parcial" / "nota.txt"));
    EXPECT_TRUE(fs::exists(dir_ / "out" / "Boda - Brisvane.xml.parcial"));
}

TEST_F(WorkerE2E, AvailabilityProbesOnceUntilForgotten) {
    EXPECT_FALSE(ai::separacion_disponible());  // no add-on: nothing starts
    worker("print('R {}')");
    // The negative answer is kept as well, so a worker installed later goes unnoticed until
    // olvidar_disponibilidad() is called.
    EXPECT_FALSE(ai::separacion_disponible());  // cached
    ai::olvidar_disponibilidad();
    EXPECT_TRUE(ai::separacion_disponible());
    EXPECT_TRUE(ai::separacion_disponible());
    // Two questions, one x: the second was answered from the cache.
    EXPECT_EQ(base::read_file(dir_ / "probes"), "x");
    ai::olvidar_disponibilidad();
    EXPECT_TRUE(ai::separacion_disponible());
    EXPECT_EQ(base::read_file(dir_ / "probes"), "xx");
    EXPECT_EQ(ai::separar_externo("/f", out(), {}, nullptr, nullptr), json::object());
}

// The probe tells which models the add-on holds; a tool needing a missing one refuses with the
// sentence, and a worker that ends on that sentence gives it back as it is.
TEST_F(WorkerE2E, MissingModelsAreSaidByTheProbeAndByTheWorker) {
    EXPECT_FALSE(ai::modelos_disponibles().has_value());  // no add-on
    // With no add-on there is no list of models, and exigir_modelo lets the call through; it
    // refuses only when a probe has said that the model is missing.
    EXPECT_NO_THROW(ai::exigir_modelo(ai::Modelo::separacion));
    // Must be written before the first probe, because the script reads it while answering
    // --probar.
    base::write_file(dir_ / "modelos_sonda", R"({"separacion": false, "habla": true, "ritmo": false})");
    const std::string frase = ai::frase_falta(ai::Modelo::separacion, "/m");
    worker("sys.stderr.write('cargando\\n" + frase + "\\n')\nsys.exit(1)");
    // Nothing is forgotten since the questions above, so those must not have left an "unavailable"
    // answer in the cache.
    EXPECT_TRUE(ai::separacion_disponible());
    const auto m = ai::modelos_disponibles();
    ASSERT_TRUE(m.has_value());
    EXPECT_FALSE(m->separacion);
    EXPECT_TRUE(m->habla);
    EXPECT_FALSE(m->ritmo);
    EXPECT_TRUE(ai::modelo_disponible(ai::Modelo::habla));
    EXPECT_FALSE(ai::modelo_disponible(ai::Modelo::ritmo));
    try {
        ai::exigir_modelo(ai::Modelo::separacion);
        ADD_FAILURE();
    } catch (const ai::FaltaModelo& e) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the end of the sentence is left open.
        EXPECT_EQ(std::string(e.what()).rfind("El módulo de IA está instalado, pero le falta el modelo de separación: ", 0), 0u);
    }
    try {
        ai::separar_externo("/f", out(), {}, nullptr, nullptr, 0, 0, "valorar");
        ADD_FAILURE();
    } catch (const ai::FaltaModelo& e) {
        // The worker's last error line is recognised as this sentence and comes back whole,
        // without the "la separación ha fallado: " that other failures get in front.
        EXPECT_EQ(std::string(e.what()), frase);
    }
    EXPECT_EQ(ai::falta_modelo_en("x\nla separación ha fallado\n"), std::nullopt);
    EXPECT_EQ(ai::leer_modelos_json(R"({"separacion": true, "habla": false, "ritmo": true})")->ritmo, true);
    // An object without the model keys gives no answer at all, not three models marked as missing.
    EXPECT_EQ(ai::leer_modelos_json("{}"), std::nullopt);
}

TEST(ExternoNoAddon, CallFailsAtOnce) {
    ::unsetenv("BRISVANE_IA_TRABAJADOR");
    // This test is outside the fixture, so no worker is configured, and the call must throw
    // instead of waiting or returning an empty result.
    EXPECT_THROW(ai::separar_externo("/f", "/tmp", {}, nullptr, nullptr), std::runtime_error);
    EXPECT_FALSE(ai::ia_externa().has_value());
}

}  // namespace
