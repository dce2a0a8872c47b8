// Playlist basics: unique songs, the import CSV (read back by Python's csv module), form encoding,
// the JSON request's answers and errors, track ids from links, the sign-in values and the
// callback receiver's answers.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "songs/listas.h"
#include "songs/listas_acceso.h"
#include "songs/listas_spotify.h"
#include "support/fake_http.h"

namespace {

namespace fs = std::filesystem;
using base::json;

// The album key is set only when an album is given, so songs built with two arguments test a
// missing key, not an empty string.
json cancion(const std::string& t, const std::string& a, const std::string& album = "") {
    json c = json::object();
    c["titulo"] = t;
    c["artista"] = a;
    if (!album.empty()) c["album"] = album;
    return c;
}

// Flattens songs to "title/artist" in their order, so one comparison checks both which songs
// survive and their sequence. value() supplies its default for a missing key but throws on a null
// one, so lists holding null fields can't go through here.
std::vector<std::string> titulos(const std::vector<json>& v) {
    std::vector<std::string> out;
    for (const auto& c : v) out.push_back(c.value("titulo", "") + "/" + c.value("artista", ""));
    return out;
}

TEST(Unicas, MergesVariantsKeepsFirstAndDropsUntitled) {
    // At 35 letters this prefix already passes the 30-character cut, so the "a" or "b" added after
    // it falls outside the compared part and the two titles count as the same song.
    const std::string largo(35, 'x');
    // Each case pairs an input list with the songs expected to remain, spelled as in their first
    // appearance. In the artist case both names share the 20 letters a to t and differ only
    // afterwards, so the second song is dropped. In the accent case three songs leave two, because
    // the decomposed form compares equal to plain "Cafe" while the precomposed one does not.
    struct Caso {
        const char* que;
        std::vector<json> entrada;
        std::vector<std::string> quedan;
    } casos[] = {
        {"case, spaces and punctuation merge",
         {cancion("Bailando", "Enrique Iglesias"), cancion("bailando!", "enrique  iglesias."), cancion("Otra", "X")},
         {"Bailando/Enrique Iglesias", "Otra/X"}},
        {"apostrophes go", {cancion("Don't Stop", "Queen"), cancion("Dont Stop", "QUEEN")}, {"Don't Stop/Queen"}},
        {"two artists stay", {cancion("Hallelujah", "Cohen"), cancion("Hallelujah", "Buckley")},
         {"Hallelujah/Cohen", "Hallelujah/Buckley"}},
        {"punctuation-only and empty titles dropped, no artist stays",
         {cancion("¡¡...!!", "Alguien"), cancion("", "Nadie"), cancion("Solo título", "")},
         {"Solo título/"}},
        {"titles cut to 30 word characters", {cancion(largo + "a", "Art"), cancion(largo + "b", "art")},
         {largo + "a/Art"}},
        {"artists cut to 20 word characters",
         {cancion("T", "abcdefghijklmnopqrstuvwxyz"), cancion("T", "abcdefghijklmnopqrstUVW")},
         {"T/abcdefghijklmnopqrstuvwxyz"}},
        // A combining accent is a mark, not a word character: the decomposed title loses it.
        {"decomposed and precomposed accents differ", {cancion("Caf\u00e9", "A"), cancion("Cafe\u0301", "A"), cancion("Cafe", "A")},
         {"Caf\u00e9/A", "Cafe\u0301/A"}},
        {"digits and non-Latin letters are word characters", {cancion("Ñandú 2", "Coro"), cancion("ñandú-2", "coro"), cancion("日本", "x")},
         {"Ñandú 2/Coro", "日本/x"}},
    };
    for (const auto& c : casos) EXPECT_EQ(titulos(songs::unicas(c.entrada)), c.quedan) << c.que;
    // Missing and null titles count as untitled, while a null artist is accepted like an empty
    // one, so of these three objects just "Ok" stays.
    json sin_campos = json::array({json::object(), json{{"titulo", nullptr}}, json{{"titulo", "Ok"}, {"artista", nullptr}}});
    EXPECT_EQ(songs::unicas(sin_campos).size(), 1u);
}

TEST(ImportCsv, GoldenBytesReadBackByPythonCsv) {
    // The third song repeats the first once case and punctuation are ignored, so four songs give
    // three rows: the export removes duplicates itself and callers need not do it beforehand.
    std::vector<json> cs = {cancion("Hola, amor", "Dúo \"Los Dos\"", "Álbum"), cancion("Línea\nnueva", ""),
                            cancion("hola amor", "DÚO LOS DOS"), cancion("Simple", "Artista")};
    // Rows end in CRLF, including the last. Fields are quoted only when they hold a comma, quote
    // or line break; inner quotes are doubled and an inner line feed stays as it is. A song
    // without an album still gets its third, empty column.
    const std::string esperado =
        "Track name,Artist name,Album\r\n"
        "\"Hola, amor\",\"Dúo \"\"Los Dos\"\"\",Álbum\r\n"
        "\"Línea\nnueva\",,\r\n"
        "Simple,Artista,\r\n";
    EXPECT_EQ(songs::csv_para_importar(cs), esperado);
    EXPECT_EQ(songs::csv_para_importar({}), "Track name,Artist name,Album\r\n");

    base::TempDir dir("listas_csv_");
    const std::string ruta = (dir.path() / "lista.csv").string();
    // Puts earlier content at the destination, so the check below proves that saving replaces a
    // file instead of failing or appending.
    base::write_file(ruta, "antes");
    songs::guardar_para_importar(cs, ruta);
    EXPECT_EQ(base::read_file(ruta), esperado);
    EXPECT_FALSE(fs::exists(ruta + ".parcial"));
    // The round trip through Python runs only where the interpreter exists; elsewhere the byte
    // comparison above stands alone. Opening with newline='' leaves line ends to the csv module,
    // and json.dumps escapes non-ASCII text, so the output doesn't depend on the locale.
    if (fs::exists("/usr/bin/python3")) {
        auto r = base::run({"/usr/bin/python3", "-c",
                            "import csv,json,sys\n"
                            "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                            "    print(json.dumps(list(csv.reader(f))))",
                            ruta});
        ASSERT_TRUE(r.ok()) << r.err;
        EXPECT_EQ(base::loads(r.out), json::parse(R"([["Track name","Artist name","Album"],
            ["Hola, amor","Dúo \"Los Dos\"","Álbum"],["Línea\nnueva","",""],["Simple","Artista",""]])"));
    }

    // A failed move leaves the earlier file and no partial file.
    const fs::path carpeta = dir.path() / "es una carpeta.csv";
    // A directory at the destination path makes the final move fail, since a regular file can't be
    // renamed over it. Its child "dentro" then shows that the existing content was left alone.
    fs::create_directories(carpeta / "dentro");
    EXPECT_THROW(songs::guardar_para_importar(cs, carpeta.string()), std::runtime_error);
    EXPECT_FALSE(fs::exists(carpeta.string() + ".parcial"));
    EXPECT_TRUE(fs::is_directory(carpeta / "dentro"));
}

TEST(FormEncoding, SpacesPlusAndEveryOtherBytePercent) {
    EXPECT_EQ(songs::form_quote("a b"), "a+b");
    EXPECT_EQ(songs::form_quote("_.-~AZaz09"), "_.-~AZaz09");
    // Because a space is written as "+", a literal plus has to become %2B or it would be read back
    // as a space.
    EXPECT_EQ(songs::form_quote("/:?&=+%#"), "%2F%3A%3F%26%3D%2B%25%23");
    // Escaping works on UTF-8 bytes, not characters: "ñ" is the two bytes C3 B1 and gives two
    // escapes.
    EXPECT_EQ(songs::form_quote("ñ"), "%C3%B1");
    EXPECT_EQ(songs::form_encode({{"q", "track:x y"}, {"type", "track"}, {"limit", "1"}}),
              "q=track%3Ax+y&type=track&limit=1");
}

TEST(JsonRequest, AnswersAndErrorsAsTheCallersReadThem) {
    // Each path stands for one kind of answer. A path not listed, such as /e400, falls through to
    // status 400 with an empty body.
    testsupport::FakeHttpServer srv([](const testsupport::FakeRequest& r) {
        testsupport::FakeReply a;
        if (r.target == "/vacio") return a;
        if (r.target == "/texto") { a.body = "hola"; return a; }
        if (r.target == "/json") { a.body = R"({"b": 2, "a": [1]})"; return a; }
        // The Location is relative, so the client has to resolve it against the server's address
        // as well as follow it.
        if (r.target == "/salta") { a.status = 302; a.headers = {{"Location", "/json"}}; return a; }
        if (r.target == "/e404") { a.status = 404; a.body = R"({"error": {"message": "no"}})"; return a; }
        if (r.target == "/e500") { a.status = 500; a.body = "<html>fallo</html>"; return a; }
        a.status = 400;
        return a;
    });
    auto pedir = [&](const std::string& ruta) {
        base::http::Request rq;
        rq.url = srv.url() + ruta;
        return songs::_json(rq, 5);
    };
    // An empty body on success reads as an empty object, whereas a non-empty body that isn't JSON
    // throws InvalidInput.
    EXPECT_EQ(pedir("/vacio"), json::object());
    // Comparing the dumped text, with "b" before "a", also checks that keys keep the order in
    // which they arrived.
    EXPECT_EQ(pedir("/json").dump(), R"({"b":2,"a":[1]})");
    EXPECT_EQ(pedir("/salta").dump(), R"({"b":2,"a":[1]})");
    EXPECT_THROW(pedir("/texto"), base::InvalidInput);
    // For error statuses, datos carries the parsed body when it is JSON and an empty object
    // otherwise, so an HTML error page or an empty body still surfaces as ErrorHttp with its
    // status and not as a parse failure.
    struct Caso {
        const char* ruta;
        int status;
        json datos;
    } casos[] = {{"/e404", 404, json{{"error", {{"message", "no"}}}}},
                 {"/e500", 500, json::object()},
                 {"/e400", 400, json::object()}};
    for (const auto& c : casos) {
        try {
            pedir(c.ruta);
            // Reached only if nothing was thrown. It records the failure without stopping, so the
            // remaining paths are still tried.
            ADD_FAILURE() << c.ruta;
        } catch (const songs::ErrorHttp& e) {
            EXPECT_EQ(e.status, c.status) << c.ruta;
            EXPECT_EQ(e.datos, c.datos) << c.ruta;
        }
    }
    // An address that is refused never shows its query (it may carry a key).
    base::http::Request rq;
    rq.url = "http://example.com/youtube/v3/search?q=x&key=AIzaSECRETO";
    try {
        songs::_json(rq);
        ADD_FAILURE();
    } catch (const base::http::NetworkError& e) {
        EXPECT_EQ(std::string(e.what()).find("SECRETO"), std::string::npos) << e.what();
        // The message must still name host and path, so dropping the whole address would not
        // satisfy the test.
        EXPECT_NE(std::string(e.what()).find("example.com/youtube/v3/search"), std::string::npos) << e.what();
    }
}

TEST(TrackId, FromWebPlayerLinks) {
    const std::string id = "4uLU6hMCjMI75M1A2tKUQC";
    // The id is taken as 22 characters, so trailing "XYZ" is ignored and "abc" is too short. The
    // link may sit inside other text, the language prefix must be lower case, and the dot in the
    // host matches only a dot.
    struct Caso {
        std::string url;
        std::optional<std::string> id;
    } casos[] = {
        {"https://open.spotify.com/track/" + id, id},
        {"https://open.spotify.com/intl-es/track/" + id + "?si=abc", id},
        {"texto antes https://open.spotify.com/track/" + id + "XYZ", id},
        {"https://open.spotify.com/intl-ES/track/" + id, std::nullopt},
        {"https://open.spotify.com/track/abc", std::nullopt},
        {"https://openXspotify.com/track/" + id, std::nullopt},
        {"https://open.spotify.com/album/" + id, std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : casos) EXPECT_EQ(songs::_sp_id(c.url), c.id) << c.url;
}

TEST(SignIn, PkceValuesAreRandomBase64UrlOfTheRightLengths) {
    const auto v = songs::valores_pkce();
    // Unpadded base64url turns 48 bytes into 64 characters, a 32-byte SHA-256 digest into 43 and
    // 16 bytes into 22. The alphabet check below leaves out "=", so padding is rejected too.
    EXPECT_EQ(v.verif.size(), 64u);
    EXPECT_EQ(v.reto.size(), 43u);
    EXPECT_EQ(v.estado.size(), 22u);
    for (const auto* s : {&v.verif, &v.reto, &v.estado})
        EXPECT_EQ(s->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos) << *s;
    unsigned char d[SHA256_DIGEST_LENGTH];
    // The hash covers the verifier's text as sent, not the bytes it encodes; hashing decoded bytes
    // would give a challenge that doesn't match.
    SHA256(reinterpret_cast<const unsigned char*>(v.verif.data()), v.verif.size(), d);
    std::string b = base::b64url_encode(std::string(reinterpret_cast<char*>(d), sizeof d));
    // b64url_encode keeps its padding, 44 characters for 32 bytes, while reto has it removed,
    // hence the "=" added back for the comparison.
    EXPECT_EQ(v.reto + "=", b);
    EXPECT_NE(songs::valores_pkce().verif, v.verif);
}

TEST(SignIn, CallbackReceiverAnswers) {
    const std::string estado = "estado-de-esta-sesion1";
    // Completes a request line into a full request head, ending in the blank line, and hands it
    // over as text, so no socket is needed.
    auto pedir = [&](const std::string& linea, songs::Caja& caja) {
        return songs::responder_callback(linea + "\r\nHost: 127.0.0.1\r\n\r\n", estado, caja);
    };
    auto cuerpo = [](const std::string& r) { return r.substr(r.find("\r\n\r\n") + 4); };
    // Skips the 16 characters of "Content-Length: "; stoul then stops at the carriage return after
    // the digits.
    auto largo = [](const std::string& r) {
        auto p = r.find("Content-Length: ");
        return std::stoul(r.substr(p + 16));
    };
    {
        songs::Caja caja;
        // Another path gets a bodiless 404 and leaves the box unfilled, so a browser's icon
        // request isn't taken for the sign-in answer.
        auto r = pedir("GET /favicon.ico HTTP/1.1", caja);
        EXPECT_EQ(r.rfind("HTTP/1.0 404", 0), 0u);
        EXPECT_EQ(cuerpo(r), "");
        EXPECT_FALSE(caja.hay_code);
    }
    {
        songs::Caja caja;
        // A wrong state is still answered with status 200 and a page for the user, but the code is
        // not accepted. The request further down shows that a missing state is treated the same
        // way.
        auto r = pedir("GET /callback?code=abc&state=otro HTTP/1.1", caja);
        EXPECT_EQ(r.rfind("HTTP/1.0 200", 0), 0u);
        EXPECT_NE(cuerpo(r).find("<h2>No se ha conectado</h2><p>Vuelve a Brisvane e inténtalo otra vez.</p>"),
                  std::string::npos);
        EXPECT_EQ(largo(r), cuerpo(r).size());  // "é" counts two bytes
        EXPECT_FALSE(caja.hay_code);
        pedir("GET /callback?code=abc HTTP/1.1", caja);
        EXPECT_FALSE(caja.hay_code);
    }
    {
        songs::Caja caja;
        // When a parameter is repeated, the first value wins.
        auto r = pedir("GET /callback?code=primero&code=segundo&state=" + estado + " HTTP/1.1", caja);
        EXPECT_TRUE(caja.hay_code);
        EXPECT_EQ(caja.code, "primero");
        EXPECT_EQ(caja.error, "");
        EXPECT_NE(r.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
        EXPECT_EQ(cuerpo(r),
                  "<html><meta charset=\"utf-8\"><body style=\"font-family:-apple-system,sans-serif;background:#0f1420;"
                  "color:#e8edf5;display:grid;place-items:center;height:90vh\"><div style=\"text-align:center\">"
                  "<h2>Cuenta de Spotify conectada</h2><p>Ya puedes volver a Brisvane.</p></div></body></html>");
        EXPECT_EQ(largo(r), cuerpo(r).size());
    }
    {
        songs::Caja caja;
        pedir("GET /callback?error=access_denied&code=&state=" + estado + " HTTP/1.1", caja);
        // hay_code means that an answer with the right state arrived, not that it brought a code:
        // a refusal sets it with code empty and error filled, so readers must look at those too.
        EXPECT_TRUE(caja.hay_code);
        EXPECT_EQ(caja.code, "");
        EXPECT_EQ(caja.error, "access_denied");
    }
    {
        songs::Caja caja;
        // Even with the right state, a method other than GET is turned down here with 501 before
        // it can fill the box.
        auto r = pedir("POST /callback?code=x&state=" + estado + " HTTP/1.1", caja);
        EXPECT_EQ(r.rfind("HTTP/1.0 501", 0), 0u);
        EXPECT_FALSE(caja.hay_code);
    }
}

}  // namespace
