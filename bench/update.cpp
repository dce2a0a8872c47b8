// Update benchmarks: the package download with its digest against `curl -o` followed by
// `openssl dgst -sha256` (same loopback server, runs interleaved, minimum of three each, goal ratio
// <= 1.0; OpenSSL hashes with the processor's SHA instructions as our digest does, where coreutils'
// sha256sum does not, so the reference does the same work as fast as it can be done), and Ed25519
// verification against OpenSSL's (goal ratio <= 100). Prints figures and peak RSS.
//   bench_update [MiB]   (default 512)
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "update/ajustes.h"
#include "update/descargar.h"
#include "update/permiso.h"

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

namespace {

double secs(clk::time_point a) { return std::chrono::duration<double>(clk::now() - a).count(); }

// python3's http.server on a free loopback port, serving one folder; stopped on destruction.
class Servidor {
public:
    // The child turns into the server and its standard output becomes the pipe, from which the
    // parent reads the start-up line to learn the port. Port 0 lets the system pick a free one, so
    // the number is known only from that line. The constructor therefore returns only once the
    // server has announced itself, and url() can be used at once.
    explicit Servidor(const fs::path& dir) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            // http.server logs each request to standard error; sending that to /dev/null keeps the
            // log out of the printed figures.
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, 2);
            ::execl("/usr/bin/python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                    "--directory", dir.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // Reading one byte at a time stops right at the newline. If python3 can't be started, the
        // child exits, the pipe closes and the line stays empty, which ends in the throw below.
        std::string line;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
        auto p = line.find(" port ");
        if (p == std::string::npos) throw std::runtime_error("http.server: " + line);
        port_ = std::stoi(line.substr(p + 6));
    }
    // Waiting after the signal reaps the child, so no zombie remains and the server is gone before
    // the destructor returns.
    ~Servidor() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// Ed25519 does its own hashing, so the digest argument must be null and the message is signed in
// one call. The signature is always 64 bytes; n passes in the buffer's capacity.
std::string firmar(EVP_PKEY* k, const std::string& msg) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    size_t n = 64;
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, k);
    EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    return sig;
}

// A new context is set up for each call, so its cost is part of the measured OpenSSL time. Only a
// result of exactly 1 means valid: a bad signature gives 0 and other errors may be negative.
bool openssl_ok(EVP_PKEY* k, const std::string& msg, const std::string& sig) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, k) > 0 &&
           EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
    base::TempDir dir("bench_update_");
    const fs::path pub = dir.path() / "pub";
    fs::create_directories(pub);
    // The package: pseudo-random 1-MiB blocks, each a little different.
    std::string block(1 << 20, '\0');
    // The fixed seed gives the same package bytes in every run. The block's size is a multiple of
    // 8, so the last copy ends exactly at its end.
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < block.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(&block[i], &v, 8);
    }
    {
        std::ofstream out(pub / "p.zip", std::ios::binary);
        for (size_t i = 0; i < mib; ++i) {
            // The block's index overwrites its first bytes, so no two blocks of the package are
            // equal.
            std::memcpy(&block[0], &i, sizeof i);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    // sha256sum prints the 64 hex digits first and then the file name, which substr cuts off.
    const std::string sha = base::run({"sha256sum", (pub / "p.zip").string()}, {}).out.substr(0, 64);
    // Declared after dir, so it is destroyed first: the server stops before the folder it serves
    // goes away.
    Servidor srv(pub);
    const std::string url = srv.url() + "/p.zip";

    base::json info = base::json::object();
    info["version"] = "2.7.0";
    info["url"] = url;
    info["archivo"] = "p.zip";
    info["sha256"] = sha;
    // The cast comes before the shift so that it is done in 64 bits: 512 becomes 536870912 bytes.
    info["bytes"] = static_cast<uint64_t>(mib) << 20;
    update::Entorno e;
    double ours = 1e9, ref = 1e9;
    for (int run = 0; run < 3; ++run) {
        const fs::path d1 = dir.path() / ("ours" + std::to_string(run));
        fs::create_directories(d1);
        auto t0 = clk::now();
        update::descargar(info, d1.string(), e, [](double, const std::string&) {});
        ours = std::min(ours, secs(t0));
        // The time is already taken, so the deletion isn't counted, and packages don't pile up on
        // disk between runs.
        fs::remove_all(d1);

        const fs::path f2 = dir.path() / "curl.zip";
        t0 = clk::now();
        auto c = base::run({"curl", "-s", "-o", f2.string(), url}, {});
        // With -r the digest comes first on the line, as in sha256sum's output, so the same substr
        // works for the comparison below.
        auto s = base::run({"openssl", "dgst", "-sha256", "-r", f2.string()}, {});
        ref = std::min(ref, secs(t0));
        if (!c.ok() || s.out.substr(0, 64) != sha) std::printf("reference run failed: %s\n", c.err.c_str());
        fs::remove(f2);
    }
    std::printf("download + SHA-256 of %zu MiB: descargar %.3f s, curl -o + openssl dgst -sha256 %.3f s, ratio %.3f (goal <= 1.0)\n",
                mib, ours, ref, ours / ref);

    // Ed25519: one verification of a version-list-sized message.
    EVP_PKEY* k = nullptr;
    EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kc);
    EVP_PKEY_keygen(kc, &k);
    EVP_PKEY_CTX_free(kc);
    std::string pubkey(32, '\0');
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pubkey.data()), &n);
    // 600 bytes encode to 800 characters, as every 3 bytes give 4.
    const std::string msg = base::b64url_encode(std::string(600, 'x'));
    const std::string sig = firmar(k, msg);
    // Each total is divided by its own count, so the two times per call compare directly despite
    // the different counts.
    const int N1 = 200, N2 = 5000;
    // Each success adds 1, so a full pass prints 5200/5200.
    int good = 0;
    auto t0 = clk::now();
    for (int i = 0; i < N1; ++i) good += update::ed25519_ok(pubkey, msg, sig);
    const double t_ours = secs(t0) / N1;
    t0 = clk::now();
    for (int i = 0; i < N2; ++i) good += openssl_ok(k, msg, sig);
    const double t_ssl = secs(t0) / N2;
    EVP_PKEY_free(k);
    std::printf("Ed25519 verification: ed25519_ok %.1f us, OpenSSL %.1f us, ratio %.1f (goal <= 100), %d/%d valid\n",
                t_ours * 1e6, t_ssl * 1e6, t_ours / t_ssl, good, N1 + N2);
    // RUSAGE_SELF leaves out the child processes (python3, curl, openssl). Linux gives ru_maxrss
    // in KiB, hence the division by 1024.
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak RSS %.1f MiB\n", ru.ru_maxrss / 1024.0);
    return 0;
}
