/*
 * Plays a video search API with a single GET endpoint. atender numbers and records the request,
 * checks its shape, lets guion answer instead, and only then checks the API key and looks the text
 * up in catalogo. Requests of the wrong shape are noted in faltas_; m_ guards the recorded lists,
 * which tests read as copies.
 */
#include "support/fake_youtube.h"

#include "base/json.h"
#include "support/fake_spotify.h"

namespace testsupport {

FakeYouTube::FakeYouTube(std::string clave) : clave_(std::move(clave)) {}

std::vector<std::string> FakeYouTube::faltas() const {
    std::lock_guard<std::mutex> g(m_);
    return faltas_;
}
std::vector<std::string> FakeYouTube::busquedas() const {
    std::lock_guard<std::mutex> g(m_);
    return busquedas_;
}

std::vector<std::string> FakeYouTube::objetivos() const {
    std::lock_guard<std::mutex> g(m_);
    return objetivos_;
}

// An empty razon leaves out the "errors" array, giving an error body without a reason.
FakeReply FakeYouTube::error(int status, const std::string& razon, const std::string& mensaje) {
    base::json e = {{"code", status}, {"message", mensaje}};
    if (!razon.empty()) e["errors"] = base::json::array({{{"reason", razon}, {"message", mensaje}}});
    FakeReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = base::dumps(base::json{{"error", e}});
    return r;
}

FakeReply FakeYouTube::atender(const FakeRequest& r) {
    const int n = ++n_;
    {
        std::lock_guard<std::mutex> g(m_);
        // Recorded before any check, so refused targets are listed too.
        objetivos_.push_back(r.target);
    }
    // Locks m_, so it must be called without the lock held.
    auto falta = [&](const std::string& f) {
        std::lock_guard<std::mutex> g(m_);
        faltas_.push_back(f);
        return error(400, "badRequest", f);
    };
    const size_t q = r.target.find('?');
    if (r.method != "GET" || r.target.substr(0, q) != "/youtube/v3/search") return falta("petición " + r.target);
    if (!r.body.empty() || r.header("user-agent").rfind("Brisvane/", 0) != 0 || !r.header("authorization").empty())
        return falta("cabeceras");
    const auto p = form_decode(q == std::string::npos ? "" : r.target.substr(q + 1));
    std::vector<std::string> k;
    for (const auto& e : p) k.push_back(e.first);
    // Passing this guarantees exactly six pairs in a known order, which the indexing of p below
    // relies on.
    if (k != std::vector<std::string>{"part", "type", "videoCategoryId", "maxResults", "q", "key"})
        return falta("orden de claves");
    if (p[0].second != "id" || p[1].second != "video" || p[2].second != "10" || p[3].second != "1")
        return falta("valores");
    {
        // Recorded ahead of guion and the key check, so searches that end in a scripted or key
        // error count as well.
        std::lock_guard<std::mutex> g(m_);
        busquedas_.push_back(p[4].second);
    }
    if (guion)
        if (auto a = guion(n)) return *a;
    if (p[5].second != clave_) return error(400, "keyInvalid", "API key not valid. Please pass a valid API key.");
    base::json items = base::json::array();
    // The search text must equal a catalogue key exactly; otherwise the answer is a 200 with no
    // items.
    auto it = catalogo.find(p[4].second);
    if (it != catalogo.end())
        items.push_back({{"kind", "youtube#searchResult"}, {"id", {{"kind", "youtube#video"}, {"videoId", it->second}}}});
    FakeReply a;
    a.headers = {{"Content-Type", "application/json"}};
    a.body = base::dumps(base::json{{"kind", "youtube#searchListResponse"}, {"items", items}});
    return a;
}

}  // namespace testsupport
