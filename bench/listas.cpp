// Playlist economy: 300 songs turned into a music-service playlist and into video-site links,
// against loopback fakes that answer at once. Prints the requests sent against the bound each
// service allows (music service: 2 searches per song without a link + 1 creation + one add per
// 100 tracks; video site: 1 search per uncached song; goal <= 1.0), and the time per request
// against a bare libcurl loop on the same server (goal <= 1.5), and peak memory.
// Usage: bench_listas
#include <curl/curl.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "bench/medida.h"
#include "songs/listas_spotify.h"
#include "songs/listas_youtube.h"
#include "support/fake_spotify.h"
#include "support/fake_youtube.h"

namespace {

using songs::json;
constexpr int N = 300;
const std::string CID = "0123456789abcdef0123456789abcdef";
const std::string CLAVE = "AIzaSyA-0123456789_abcdefghijklmnopq";

size_t descartar(char*, size_t s, size_t n, void*) { return s * n; }

// Seconds per request of a plain libcurl loop: one handle per request, as the client makes them.
double curl_desnudo(const std::string& url, const std::string& token, int veces) {
    curl_slist* h = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    h = curl_slist_append(h, "Content-Type: application/json");
    h = curl_slist_append(h, "User-Agent: Brisvane/0");
    const auto t0 = bench::Clock::now();
    for (int i = 0; i < veces; ++i) {
        CURL* c = curl_easy_init();
        const std::string u = url + "/v1/search?q=track%3ATema+" + std::to_string(i) + "+artist%3AGrupo&type=track&limit=1";
        curl_easy_setopt(c, CURLOPT_URL, u.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, descartar);
        curl_easy_perform(c);
        curl_easy_cleanup(c);
    }
    const double s = bench::segundos(t0, bench::Clock::now()) / veces;
    curl_slist_free_all(h);
    return s;
}

}  // namespace

int main() {
    std::shared_ptr<testsupport::FakeSpotify> sp = std::make_shared<testsupport::FakeSpotify>(CID, "");
    testsupport::FakeYouTube yt(CLAVE);
    testsupport::FakeHttpServer sp_srv([&](const testsupport::FakeRequest& r) { return sp->atender(r); });
    testsupport::FakeHttpServer yt_srv([&](const testsupport::FakeRequest& r) { return yt.atender(r); });
    ::setenv("DRAVENEL_SP_AUTH", sp_srv.url().c_str(), 1);
    ::setenv("DRAVENEL_SP_API", (sp_srv.url() + "/v1").c_str(), 1);
    ::setenv("DRAVENEL_YT_API", (yt_srv.url() + "/youtube/v3").c_str(), 1);

    // Songs: a third found by the first search, a third only by the second, the rest missing;
    // every tenth already carries its link.
    std::vector<json> cs;
    for (int i = 0; i < N; ++i) {
        const std::string t = "Tema " + std::to_string(i), a = "Grupo " + std::to_string(i % 17);
        json c = {{"titulo", t}, {"artista", a}};
        std::string id = "id" + std::to_string(i);
        id += std::string(22 - id.size(), 'x');
        if (i % 10 == 0) c["spotify"] = "https://open.spotify.com/track/" + id;
        else if (i % 3 != 2) sp->catalogo.push_back({t, a, id, i % 3 == 1});
        if (i % 3 != 2) yt.catalogo[a + " " + t] = "v" + std::to_string(i);
        cs.push_back(c);
    }

    json aj = {{"spotify_client_id", CID}, {"spotify_refresh", "refresh-guardado"}, {"spotify_refresh_cid", CID},
               {"youtube_clave", CLAVE}};
    auto t0 = bench::Clock::now();
    json r = songs::lista_spotify(cs, "Bench", [&] { return aj; }, [](const json&) {});
    const double s_sp = bench::segundos(t0, bench::Clock::now());
    const int api = sp->peticiones() - sp->peticiones_de("/api/token");
    int sin_enlace = 0;
    for (const auto& c : cs) sin_enlace += c.contains("spotify") ? 0 : 1;
    const int puestas = r["puestas"].get<int>();
    const double cota_sp = 2.0 * sin_enlace + 1 + std::ceil(puestas / 100.0);
    std::printf("spotify: %d songs, %d put, %d Web API requests, bound %.0f, ratio %.3f (goal <= 1.0)\n", N, puestas, api,
                cota_sp, api / cota_sp);
    const double por_peticion = s_sp / (api + 1);
    const double desnudo = curl_desnudo(sp_srv.url(), sp->access_token(), api);
    std::printf("spotify: %.3f ms per request, bare libcurl loop %.3f ms, ratio %.2f (goal <= 1.5)\n",
                por_peticion * 1000, desnudo * 1000, por_peticion / desnudo);

    base::TempDir dir("bench_listas_");
    const std::string cache = (dir.path() / "youtube_cache.json").string();
    t0 = bench::Clock::now();
    r = songs::lista_youtube(cs, [&] { return aj; }, cache);
    const double s_yt = bench::segundos(t0, bench::Clock::now());
    const int primera = yt.peticiones();
    std::printf("youtube: first run %d requests for %d uncached songs, ratio %.3f (goal <= 1.0), %.3f ms per request\n",
                primera, N, primera / static_cast<double>(N), s_yt / primera * 1000);
    r = songs::lista_youtube(cs, [&] { return aj; }, cache);
    const int segunda = yt.peticiones() - primera;
    const int sin_cache = N - r["puestas"].get<int>();
    std::printf("youtube: second run %d requests for %d uncached songs, ratio %.3f (goal <= 1.0)\n", segunda, sin_cache,
                segunda / static_cast<double>(sin_cache));
    std::printf("peak memory: %ld KiB\n", bench::vmhwm_kb());
    return 0;
}
