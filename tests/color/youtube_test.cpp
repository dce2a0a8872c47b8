// Video-site references against a loopback stand-in: link forms, thumbnail choice, size rule,
// titles, failures, the User-Agent, a stalled answer ending at the limit, and a reference job
// with a still, a video and a link.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>

#include "apoyo.h"
#include "base/errors.h"
#include "base/files.h"
#include "color/crear.h"
#include "color/youtube.h"
#include "support/fake_http.h"

using namespace color;
namespace fs = std::filesystem;

namespace {

// Link parsing and title cleaning are checked directly on tables of inputs, while the thumbnail
// download runs against a local HTTP server. The last test passes the downloaded images and title
// on to crear as references. The server addresses and the time limit are set through
// configurar_youtube and shared by the whole process, so only one Sitio may be alive at a time and
// each use has to reset them.
const std::string ID = "dQw4w9WgXcQ";

// A stand-in for the site: oEmbed answers with `titulo` (or a status), images by name with
// their sizes (absent: 404); every request is recorded.
struct Sitio {
    std::string titulo = "Boda: playa / atardecer | 2024";
    int estado_oembed = 200;
    std::map<std::string, size_t> imagenes;
    std::string imagen_real;  // when set, the body of every image (a real JPEG)
    // Guards vistas, which the server's handler fills while the test may be reading it.
    std::mutex m;
    std::vector<testsupport::FakeRequest> vistas;
    // Declared last on purpose of lifetime: the handler uses the members above, so they must be
    // built before the server starts and destroyed after it stops.
    testsupport::FakeHttpServer servidor{[this](const testsupport::FakeRequest& r) {
        {
            std::lock_guard<std::mutex> l(m);
            vistas.push_back(r);
        }
        testsupport::FakeReply a;
        if (r.target.rfind("/oembed?", 0) == 0) {
            a.status = estado_oembed;
            base::json j;
            j["title"] = titulo;
            a.body = base::dumps(j);
            return a;
        }
        for (const auto& [n, tam] : imagenes)
            if (r.target == "/vi/" + ID + "/" + n + ".jpg") {
                // Without a real picture the body is just tam letters, enough for the size rule.
                // With one, the sizes in the map are ignored.
                a.body = imagen_real.empty() ? std::string(tam, 'x') : imagen_real;
                return a;
            }
        a.status = 404;
        return a;
    }};
    // The limit of 5 s applies to requests made while this object lives.
    Sitio() { configurar_youtube(servidor.url(), servidor.url(), 5); }
    // Without this call later tests would still point at a server that no longer exists.
    ~Sitio() { configurar_youtube("", "", 0); }
    std::vector<std::string> pedidas() {
        // Copies the targets under the lock, in order of arrival, so the caller can go through
        // them freely.
        std::lock_guard<std::mutex> l(m);
        std::vector<std::string> v;
        for (const auto& r : vistas) v.push_back(r.target);
        return v;
    }
};

// Keeps the order of the paths, so comparisons also check the order in which images are returned.
std::vector<std::string> nombres(const std::vector<std::string>& paths) {
    std::vector<std::string> v;
    for (const auto& p : paths) v.push_back(fs::path(p).filename().string());
    return v;
}

}  // namespace

TEST(VideoLinks, IdFromLinkForms) {
    // A null id means no link may be found. An id has 11 characters: ten are refused, and of
    // twelve the first 11 are taken. The first link in the text wins, the host must be in lower
    // case with a real dot, and a line break inside the link ends the match.
    const struct { const char* texto; const char* id; } casos[] = {
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
        {"https://www.youtube.com/watch?feature=share&t=10&v=dQw4w9WgXcQ&x=1", "dQw4w9WgXcQ"},
        {"https://youtu.be/dQw4w9WgXcQ?si=abc", "dQw4w9WgXcQ"},
        {"youtube.com/shorts/abcdefghijk", "abcdefghijk"},
        {"m.youtube.com/embed/ABCDEFGHIJ_", "ABCDEFGHIJ_"},
        {"https://www.youtube.com/live/a-b_c-d_e-f", "a-b_c-d_e-f"},
        {"http://youtube.com/v/0123456789a", "0123456789a"},
        {"mira youtu.be/dQw4w9WgXcQX y youtu.be/zzzzzzzzzzz", "dQw4w9WgXcQ"},
        {"https://www.YOUTUBE.com/watch?v=dQw4w9WgXcQ", nullptr},
        {"https://youtu.be/dQw4w9WgXc", nullptr},
        {"https://youtubeXcom/watch?v=dQw4w9WgXcQ", nullptr},
        {"https://www.youtube.com/watch?x=1\n&v=dQw4w9WgXcQ", nullptr},
        {"", nullptr},
    };
    for (const auto& c : casos) {
        const auto id = id_youtube(c.texto);
        if (c.id) {
            ASSERT_TRUE(id.has_value()) << c.texto;
            EXPECT_EQ(*id, c.id) << c.texto;
        } else {
            EXPECT_FALSE(id.has_value()) << c.texto;
        }
    }
}

TEST(VideoLinks, CleanTitles) {
    // The limit counts characters, not bytes, and trimming follows the cut: "Nuestra … primavera"
    // has 38, the cut at 40 leaves " -" at the end, and that is removed. A title with nothing left
    // becomes the id. The literal with a zero byte needs its length, 7, and is split after \x07
    // because the c would be read as another hex digit.
    const struct { std::string titulo, limpio; } casos[] = {
        {"Boda: playa / atardecer | 2024", "Boda playa atardecer 2024"},
        {"Nuestra boda junto al mar en primavera - resumen completo", "Nuestra boda junto al mar en primavera"},
        {"????", ID},
        {std::string("a\0b\x07" "c\td", 7), "abc d"},
        {"  Boda,   final. ", "Boda, final"},
        {"Fiesta – (", "Fiesta"},
        {"ñandú ñandú ñandú ñandú ñandú ñandú ñandú ñandú", "ñandú ñandú ñandú ñandú ñandú ñandú ñand"},  // 40 characters
    };
    for (const auto& c : casos) EXPECT_EQ(titulo_limpio(c.titulo, ID), c.limpio) << c.titulo;
}

TEST(VideoLinksE2E, ThumbnailChoiceAndSizeRule) {
    base::TempDir t;
    // An image must be larger than 2000 bytes: 2000 is dropped and 2001 kept. With both hq1 and
    // hq2 the high-resolution image is left out; with only hq1 it stays and comes first. hqdefault
    // is requested only when none of the others was kept.
    const struct { std::map<std::string, size_t> imagenes; std::vector<std::string> resultado; bool pide_hq; } casos[] = {
        {{{"maxresdefault", 5000}, {"hq1", 3000}}, {ID + "_maxresdefault.jpg", ID + "_hq1.jpg"}, false},
        {{{"maxresdefault", 5000}, {"hq1", 3000}, {"hq2", 3000}}, {ID + "_hq1.jpg", ID + "_hq2.jpg"}, false},
        {{{"hqdefault", 2001}}, {ID + "_hqdefault.jpg"}, true},
        {{{"hq1", 2000}, {"hqdefault", 2001}}, {ID + "_hqdefault.jpg"}, true},
    };
    int k = 0;
    for (const auto& c : casos) {
        Sitio s;
        s.imagenes = c.imagenes;
        const fs::path dir = t.path() / std::to_string(k++);
        const auto [fotos, titulo] = miniaturas_youtube("https://youtu.be/" + ID, dir.string());
        EXPECT_EQ(nombres(fotos), c.resultado);
        EXPECT_EQ(titulo, "Boda playa atardecer 2024");
        bool pidio_hq = false;
        for (const auto& p : s.pedidas()) pidio_hq |= p.find("hqdefault") != std::string::npos;
        EXPECT_EQ(pidio_hq, c.pide_hq);
        // The title is asked for before any image, with the short link placed unescaped in the
        // query.
        EXPECT_EQ(s.pedidas()[0], "/oembed?format=json&url=https://youtu.be/" + ID);
        for (const auto& r : s.vistas) EXPECT_EQ(r.header("user-agent").rfind("Brisvane/", 0), 0u);
    }
    // The high-resolution file left out of the result stays in the folder.
    EXPECT_TRUE(fs::exists(t.path() / "1" / (ID + "_maxresdefault.jpg")));
}

TEST(VideoLinksE2E, FailuresTitleFallbackAndStall) {
    base::TempDir t;
    {
        Sitio s;
        // Both images are good, so the failing title request is the only thing that can affect the
        // result.
        s.imagenes = {{"hq1", 3000}, {"hq2", 3000}};
        s.estado_oembed = 500;
        const auto r = miniaturas_youtube("youtube.com/watch?v=" + ID, (t.path() / "a").string());
        EXPECT_EQ(r.second, ID);  // oEmbed failure keeps the id
    }
    {
        Sitio s;
        try {
            miniaturas_youtube("https://vimeo.com/123", (t.path() / "b").string());
            ADD_FAILURE();
        } catch (const base::InvalidInput& e) {
            EXPECT_STREQ(e.what(), "ese enlace no parece de YouTube");
        }
        // A link of another site is refused before any request or folder is made. This has to be
        // checked before the next call, which does reach the server.
        EXPECT_EQ(s.servidor.requests(), 0);
        EXPECT_FALSE(fs::exists(t.path() / "b"));
        try {
            miniaturas_youtube("youtu.be/" + ID, (t.path() / "c").string());
            ADD_FAILURE();
        } catch (const base::InvalidInput& e) {
            EXPECT_STREQ(e.what(), "no he podido ver ese vídeo de YouTube (comprueba el enlace y tu conexión)");
        }
    }
    // A stalled answer ends at the time limit.
    testsupport::FakeHttpServer lento([](const testsupport::FakeRequest&) {
        testsupport::FakeReply a;
        a.body = std::string(100000, 'x');
        a.trickle_ms = 2000;
        return a;
    });
    // Set only after the blocks above have closed, since the destructor of each Sitio resets the
    // addresses. The limit is now 1 s, shorter than the server's 2000 ms pace.
    configurar_youtube(lento.url(), lento.url(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(miniaturas_youtube("youtu.be/" + ID, (t.path() / "d").string()), base::InvalidInput);
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The bound is 11 s: six for the requests that are cut off and five of slack for a slow
    // machine.
    EXPECT_LT(dt, 6 * 1 + 5);  // six requests, each cut at about 1 s
    // The checks above are EXPECT and not ASSERT, so a failed one still lets the test reach this
    // reset.
    configurar_youtube("", "", 0);
}

TEST(VideoLinksE2E, ReferenceJobWithStillVideoAndLink) {
    base::TempDir t;
    Sitio s;
    const fs::path jpg = t.path() / "img.jpg";
    apoyo::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180", "-frames:v", "1", jpg.string()});
    s.imagen_real = base::read_file(jpg);
    s.imagenes = {{"maxresdefault", 1}, {"hq1", 1}, {"hq2", 1}};
    const fs::path still = t.path() / "foto.png", video = t.path() / "ref.mp4", peli = t.path() / "peli.mp4";
    apoyo::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180", "-frames:v", "1", still.string()});
    apoyo::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=10:d=3", "-c:v", "libx264", "-preset", "ultrafast", video.string()});
    apoyo::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=10:d=3", "-c:v", "libx264", "-preset", "ultrafast", peli.string()});
    // All three images are on offer, so the rule keeps hq1 and hq2 and the job gets four
    // references with the still and the video.
    const auto [fotos, titulo] = miniaturas_youtube("https://youtu.be/" + ID, (t.path() / "yt").string());
    PeticionColor pet;
    pet.referencias = {still.string(), video.string()};
    pet.referencias.insert(pet.referencias.end(), fotos.begin(), fotos.end());
    // The cleaned title becomes the report's "como" and part of the table's file name, which is
    // why it must hold no characters such as / or :.
    pet.nombre_ref = titulo;
    const auto inf = crear(peli.string(), (t.path() / "out").string(), pet);
    std::vector<std::string> claves;
    for (auto it = inf.begin(); it != inf.end(); ++it) claves.push_back(it.key());
    // A reference job adds the two fotogramas keys to the report. No copy was asked for, so
    // nombre_video is absent.
    EXPECT_EQ(claves, (std::vector<std::string>{"cube", "nombre_cube", "vista", "fotogramas", "fotogramas_ref", "tiempo_s",
                                                "como", "filas", "video"}));
    EXPECT_EQ(inf["filas"], 3);
    EXPECT_EQ(inf["como"], "Boda playa atardecer 2024");
    EXPECT_EQ(inf["nombre_cube"], "peli - como Boda playa atardecer 2024 Brisvane.cube");
}
