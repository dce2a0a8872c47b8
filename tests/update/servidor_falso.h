// A loopback update server for the tests: the version list ("ninguna" or a list signed with a
// key made in the test), test manifests and packages by path, redirects and failures on demand;
// it counts the requests it served.
#pragma once
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "support/fake_http.h"
#include "update/ajustes.h"
#include "update/firmas.h"

namespace testservidor {

using testsupport::FakeReply;
using testsupport::FakeRequest;

// The signed text of a list: URL-safe Base64 of the JSON, ".", the signature of that Base64
// text. keep_pad chooses whether the "=" of each half stay.
inline std::string firmado(const testfirmas::Clave& k, const std::string& lista_json, bool body_pad = true,
                           bool sig_pad = true) {
    std::string body = base::b64url_encode(lista_json);
    if (!body_pad)
        while (!body.empty() && body.back() == '=') body.pop_back();
    std::string sig = base::b64url_encode(k.firmar(body));
    if (!sig_pad)
        while (!sig.empty() && sig.back() == '=') sig.pop_back();
    return body + "." + sig;
}

class ServidorActualizaciones {
public:
    ServidorActualizaciones()
        : server_([this](const FakeRequest& r) { return responder(r); }) {}

    // The answer to the version-list request (the whole JSON object).
    void respuesta_lista(const std::string& json_text) {
        std::lock_guard<std::mutex> g(m_);
        lista_ = json_text;
        rutas_.erase("/v1/actualizacion");
    }
    // {"firmado": ...} for this list object, signed with the server's key.
    void lista(const base::json& obj, bool body_pad = true, bool sig_pad = true) {
        base::json r = base::json::object();
        r["firmado"] = firmado(clave, base::dumps(obj), body_pad, sig_pad);
        respuesta_lista(base::dumps(r));
    }
    // This path (without the query) answers this; for the list's path it wins until the next list.
    void ruta(const std::string& path, FakeReply reply) {
        std::lock_guard<std::mutex> g(m_);
        rutas_[path] = std::move(reply);
    }
    // The route of path answers once, then the path answers as before.
    void quitar_ruta_tras_una(const std::string& path) {
        std::lock_guard<std::mutex> g(m_);
        una_vez_.insert(path);
    }
    std::string url() const { return server_.url(); }
    int peticiones() const { return server_.requests(); }
    // The last request's headers.
    FakeRequest ultima() const {
        std::lock_guard<std::mutex> g(m_);
        return ultima_;
    }

    // The environment of a Windows copy installed as "/opt/Brisvane/Brisvane.exe" that asks
    // this server and trusts its key.
    update::Entorno entorno() const {
        update::Entorno e;
        e.servidor = url();
        e.prefijo = url() + "/";
        e.canal = "estable";
        e.clave = clave.publica();
        e.plataforma = "win_x64";
        e.programa = "/opt/Brisvane/Brisvane.exe";
        return e;
    }

    testfirmas::Clave clave;

private:
    FakeReply responder(const FakeRequest& r) {
        std::lock_guard<std::mutex> g(m_);
        ultima_ = r;
        const std::string path = r.target.substr(0, r.target.find('?'));
        if (path == "/v1/actualizacion" && !rutas_.count(path)) {
            FakeReply f;
            f.headers = {{"Content-Type", "application/json"}};
            f.body = lista_;
            return f;
        }
        auto it = rutas_.find(path);
        if (it != rutas_.end()) {
            FakeReply f = it->second;
            if (una_vez_.erase(path)) rutas_.erase(it);
            return f;
        }
        FakeReply f;
        f.status = 404;
        f.body = "no existe";
        return f;
    }

    mutable std::mutex m_;
    std::string lista_ = "{\"ninguna\": true}";
    std::map<std::string, FakeReply> rutas_;
    std::set<std::string> una_vez_;
    FakeRequest ultima_;
    testsupport::FakeHttpServer server_;
};

// A list object for this server that offers version v.
inline base::json lista_para(const ServidorActualizaciones& s, const std::string& v) {
    base::json o = base::json::object();
    o["t"] = "act";
    o["app"] = "brisvane-estable";
    o["plat"] = "win_x64";
    o["version"] = v;
    o["url"] = s.url() + "/paquetes/Brisvane-" + v + ".zip";
    o["sha256"] = std::string(64, 'A');
    o["notas"] = "Mejoras";
    o["bytes"] = 1234;
    return o;
}

}  // namespace testservidor
