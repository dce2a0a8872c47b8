// The recognition request's bytes and the reading of AudD's answers.
#include <gtest/gtest.h>

#include <regex>

#include "songs/consulta.h"
#include "songs/mp3.h"

using songs::json;

TEST(SegundosTest, Table) {
    struct C { json in; std::optional<double> out; };
    // Parts count in base 60 from the right: 1:02:05 is 3600 + 120 + 5 = 3725, and 1.5:30 is 90 +
    // 30 = 120. One to three parts are read, blanks around them allowed; a fourth part, an empty
    // part or a JSON value that is not text gives no result.
    const C cases[] = {
        {"01:13", 73.0}, {"1:02:05", 3725.0}, {"00:00", 0.0}, {"42", 42.0}, {" 1 : 2 ", 62.0},
        {"1:2:3:4", std::nullopt}, {"", std::nullopt}, {"ab", std::nullopt}, {"1::2", std::nullopt},
        {json(73), std::nullopt}, {json(), std::nullopt}, {"1.5:30", 120.0},
    };
    for (const auto& c : cases) EXPECT_EQ(songs::_segundos(c.in), c.out) << c.in.dump();
}

TEST(MultipartTest, BodyByteForByte) {
    const std::string b = "0123456789abcdef0123456789abcdef";
    // The length is given because the data holds a zero byte; without it the string would end
    // after three bytes.
    std::string mp3("\xff\xfb\x90\x00mp3", 7);
    // The order of the parts is fixed, with the file last, and only the file part has its own
    // content type. The closing boundary ends in two extra dashes.
    const std::string want =
        "--" + b + "\r\nContent-Disposition: form-data; name=\"api_token\"\r\n\r\nKEY\r\n"
        "--" + b + "\r\nContent-Disposition: form-data; name=\"return\"\r\n\r\nspotify\r\n"
        "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fragmento.mp3\"\r\n"
        "Content-Type: audio/mpeg\r\n\r\n" + mp3 + "\r\n--" + b + "--\r\n";
    EXPECT_EQ(songs::cuerpo_multipart(b, "KEY", mp3), want);
}

TEST(MultipartTest, BoundaryIsFreshUuid4Hex) {
    // 32 hex digits without dashes: the 13th is the version, 4, and the 17th is the variant, one
    // of 8, 9, a or b.
    const std::regex hex("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
    std::string a = songs::nuevo_limite(), b = songs::nuevo_limite();
    EXPECT_TRUE(std::regex_match(a, hex)) << a;
    EXPECT_TRUE(std::regex_match(b, hex)) << b;
    EXPECT_NE(a, b);
}

TEST(RespuestaTest, AnswerTable) {
    struct C { const char* body; json want; };
    const json vacio = json::object();
    // An empty body, a missing or null result and an empty result all mean nothing recognised.
    // Title and artist are trimmed but album passes through as it came, even as an object. Without
    // song_link the Spotify address serves as the link. A duration of 500 ms becomes 0.5 s, while
    // 0 becomes null, as does an unreadable timecode.
    const C cases[] = {
        {"", vacio},
        {"{}", vacio},
        {R"({"status":"success","result":null})", vacio},
        {R"({"status":"success","result":{}})", vacio},
        {R"({"status":"success","result":{"title":"  Hola  ","artist":" A ","album":" X ","timecode":"01:13",
            "song_link":"https://lis.tn/x"}})",
         json::parse(R"({"titulo":"Hola","artista":"A","album":" X ","enlace":"https://lis.tn/x","spotify":"",
            "tc":73.0,"dur_cancion":null})")},
        {R"({"result":{"title":"T","spotify":{"external_urls":{"spotify":"https://open.spotify.com/track/1"},
            "duration_ms":500},"timecode":"ab"}})",
         json::parse(R"({"titulo":"T","artista":"","album":"","enlace":"https://open.spotify.com/track/1",
            "spotify":"https://open.spotify.com/track/1","tc":null,"dur_cancion":0.5})")},
        {R"({"result":{"title":"T","spotify":{"duration_ms":0},"album":{"n":1}}})",
         json::parse(R"({"titulo":"T","artista":"","album":{"n":1},"enlace":"","spotify":"","tc":null,
            "dur_cancion":null})")},
    };
    for (const auto& c : cases) {
        json got = songs::leer_respuesta(c.body);
        // The dumped texts also differ between 73.0 and 73, so the number types are checked as
        // well.
        EXPECT_EQ(got.dump(), c.want.dump()) << c.body;
    }
}

TEST(RespuestaTest, RefusalsAndBadBodies) {
    try {
        songs::leer_respuesta(R"({"status":"error","error":{"error_code":901,"error_message":"X"}})");
        FAIL();
    } catch (const songs::SinClave& e) {
        std::string m = e.what();
        EXPECT_NE(m.find("(X)"), std::string::npos);
        // rfind with position 0 tests only the beginning; the address after it is left open and
        // just the final full stop is checked.
        EXPECT_EQ(m.rfind("AudD no acepta la clave: o no es válida o se han acabado las consultas de tu plan (X). "
                          "Puedes revisarlo en ", 0),
                  0u);
        EXPECT_EQ(m.back(), '.');
    }
    // The neighbouring codes count as key refusals too, even with no message in the answer.
    for (int code : {900, 902}) {
        std::string b = R"({"status":"error","error":{"error_code":)" + std::to_string(code) + "}}";
        EXPECT_THROW(songs::leer_respuesta(b), songs::SinClave);
    }
    struct C { const char* body; const char* msg; };
    // A missing error object and an empty message both end in the same fallback text, and codes
    // such as 300 or 19 must not be taken for a key refusal.
    const C errs[] = {
        {R"({"status":"error"})", "AudD: error desconocido"},
        {R"({"status":"error","error":{"error_code":300,"error_message":""}})", "AudD: error desconocido"},
        {R"({"status":"error","error":{"error_code":19,"error_message":"Recognition failed"}})",
         "AudD: Recognition failed"},
    };
    for (const auto& c : errs) {
        try {
            songs::leer_respuesta(c.body);
            ADD_FAILURE() << c.body;
        } catch (const songs::SinClave&) {
            // A key refusal is caught on its own first, so it cannot pass for a plain service
            // error.
            ADD_FAILURE() << "key refusal for " << c.body;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.msg);
        }
    }
    // Valid JSON of the wrong shape must fail too: an array, a text as result, or a number as
    // title.
    for (const char* bad : {"<html>", "[1,2]", R"({"result":"song"})", R"({"result":{"title":5}})"})
        EXPECT_THROW(songs::leer_respuesta(bad), std::runtime_error) << bad;
}

TEST(PicoTest, LimitedTo089NeverAmplified) {
    // The peak of 1.78 is brought to 0.89, a factor of 0.5 that also takes -0.5 to -0.25. A peak
    // of 0.5 is already below the limit and stays, and silence or an empty input comes back
    // unchanged.
    std::vector<float> a = {0.0f, 1.78f, -0.5f}, b = {0.5f, -0.25f}, z(10, 0.0f);
    auto la = songs::_limitar_pico(a);
    EXPECT_FLOAT_EQ(la[1], 0.89f);
    EXPECT_FLOAT_EQ(la[2], -0.25f);
    EXPECT_EQ(songs::_limitar_pico(b), b);
    EXPECT_EQ(songs::_limitar_pico(z), z);
    EXPECT_TRUE(songs::_limitar_pico(std::vector<float>{}).empty());
}
