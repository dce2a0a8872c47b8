// A fake AudD for tests and benchmarks: it checks every byte of the recognition request, decodes
// the MP3 and recognises planted songs, each a melody of 1-s tones whose sequence is its
// signature, answering the matched timecode, or a scripted refusal, error or bad body.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fakeaudd {

// One planted song of the catalogue the test passes.
struct Plantada {
    std::string titulo;
    std::string artista;
    double dur_s = 120;       // its length (also the answer's duration_ms)
    std::string enlace;
    std::string spotify;
    unsigned semilla = 1;     // picks its tone sequence
};

// The tone (0-15) of second i of a song.
int tono(const Plantada& p, int i);
// The song's samples at sr Hz (amplitude amp), dur_s long.
std::vector<float> melodia(const Plantada& p, int sr, float amp = 0.3f);
// Speech-like sound: noise bursts in the speech band, not tonal.
std::vector<float> habla(double seconds, int sr, unsigned semilla = 9, float amp = 0.2f);

// Which planted song x (mono at sr) holds and where: (index, second of the song at x's start).
std::optional<std::pair<int, double>> reconocer(const std::vector<Plantada>& catalogo, const std::vector<float>& x,
                                                int sr);

// Samples of an MP3 (mono at its own rate) through the ffmpeg program; empty when unreadable.
std::pair<std::vector<float>, int> decodificar_mp3(const std::string& mp3);

struct Peticion {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& lower) const;
};
struct Respuesta {
    int status = 200;
    std::string body;
    bool drop = false;   // close without answering
    int delay_ms = 0;
};

class FakeAudD {
public:
    FakeAudD(std::vector<Plantada> catalogo, std::string clave, std::string user_agent);
    // Script: given the request's number (from 1), an answer that replaces the normal one.
    std::function<std::optional<Respuesta>(int n)> guion;
    Respuesta atender(const Peticion& p);
    int peticiones() const { return n_.load(); }
    // Problems found in requests (a byte out of place); empty when every request was right.
    std::vector<std::string> faltas() const;
    // Titles answered, in order.
    std::vector<std::string> reconocidas() const;
    // When set before the requests come, every decoded snippet is kept with its request number.
    bool guardar = false;
    std::vector<std::pair<int, std::vector<float>>> escuchados() const;  // by request number

private:
    std::vector<Plantada> catalogo_;
    std::string clave_, ua_;
    std::atomic<int> n_{0};
    mutable std::mutex m_;
    std::vector<std::string> faltas_, reconocidas_;
    std::vector<std::pair<int, std::vector<float>>> escuchados_;
    Respuesta falta(const std::string& f);
};

}  // namespace fakeaudd
