// The query's pieces against the fake service (without the network): the MP3 of both routes,
// the multipart body and the answer reading recognise planted songs at the right point.
#include <gtest/gtest.h>

#include "base/version.h"
#include "engine/media.h"
#include "fake_audd.h"
#include "songs/consulta.h"
#include "songs/mp3.h"

namespace {

// The second song has no link of its own and the third no Spotify address, so both kinds of gap
// are present in the catalogue.
std::vector<fakeaudd::Plantada> catalogo() {
    return {{"Primera Canción", "Grupo A", 150, "https://lis.tn/a", "https://open.spotify.com/track/a", 11},
            {"Second Song", "Band B", 200, "", "https://open.spotify.com/track/b", 22},
            {"Tercera", "C", 90, "https://lis.tn/c", "", 33}};
}

// The same boundary has to go into the header and the body, or the body could not be split into
// its parts. av picks which of the two MP3 encoders makes the file part.
fakeaudd::Peticion peticion(const std::vector<float>& x, const std::string& clave, bool av) {
    const std::string b = songs::nuevo_limite();
    fakeaudd::Peticion p;
    p.method = "POST";
    p.target = "/";
    p.headers = {{"Content-Type", "multipart/form-data; boundary=" + b}, {"User-Agent", "Brisvane/" BV_VERSION}};
    p.body = songs::cuerpo_multipart(b, clave, av ? songs::_mp3_bytes_av(x, 22050) : songs::_mp3_bytes_cli(x, 22050));
    return p;
}

// Times are cut down to whole samples at 22050 Hz. Nothing checks the range, so x must reach at
// least desde + dur.
std::vector<float> tramo(const std::vector<float>& x, double desde, double dur) {
    return std::vector<float>(x.begin() + static_cast<long>(desde * 22050),
                              x.begin() + static_cast<long>((desde + dur) * 22050));
}

}  // namespace

TEST(FakeAudDE2E, RecognisesPlantedSongsThroughTheRealRequestBytes) {
    fakeaudd::FakeAudD f(catalogo(), "clave-buena", "Brisvane/" BV_VERSION);
    auto m1 = fakeaudd::melodia(catalogo()[1], 22050);
    for (bool av : {true, false}) {
        // The request goes straight into the fake and its body straight into the reader, so the
        // only parts at work are the encoder, the multipart body and the parser.
        auto r = songs::leer_respuesta(f.atender(peticion(tramo(m1, 40.3, 12), "clave-buena", av)).body);
        EXPECT_EQ(r["titulo"], "Second Song") << av;
        EXPECT_NEAR(r["tc"].get<double>(), 40.3, 1.0) << av;
        EXPECT_EQ(r["enlace"], "https://open.spotify.com/track/b");
        EXPECT_EQ(r["dur_cancion"], 200.0);
    }
    // Loud music is limited before encoding and still recognised; speech and silence are not.
    auto m0 = fakeaudd::melodia(catalogo()[0], 22050, 1.5f);
    auto r0 = songs::leer_respuesta(f.atender(peticion(tramo(m0, 0, 12), "clave-buena", true)).body);
    EXPECT_EQ(r0["titulo"], "Primera Canción");
    EXPECT_NEAR(r0["tc"].get<double>(), 0.0, 1.0);
    // Speech and, below, silence have to come back as the empty object, not as an error.
    EXPECT_EQ(songs::leer_respuesta(f.atender(peticion(fakeaudd::habla(12, 22050), "clave-buena", true)).body),
              songs::json::object());
    EXPECT_EQ(songs::leer_respuesta(
                  f.atender(peticion(std::vector<float>(12 * 22050, 0.0f), "clave-buena", true)).body),
              songs::json::object());
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(f.faltas().empty()) << f.faltas().front();
    EXPECT_THROW(songs::leer_respuesta(f.atender(peticion(tramo(m1, 0, 12), "otra", true)).body), songs::SinClave);
    // A request with a wrong byte is caught.
    auto p = peticion(tramo(m1, 0, 12), "clave-buena", true);
    // The first "spotify" in the body is the value of the "return" field. The replacement has the
    // same length, so only that one letter differs.
    p.body.replace(p.body.find("spotify"), 7, "Spotify");
    EXPECT_EQ(f.atender(p).status, 400);
    EXPECT_EQ(f.faltas().size(), 1u);
    // Two in the loop, then loud music, speech, silence, the wrong key and the altered body make
    // seven; refused requests count too.
    EXPECT_EQ(f.peticiones(), 7);
}
