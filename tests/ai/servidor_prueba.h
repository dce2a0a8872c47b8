// A small loopback HTTP/1.1 server for the add-on tests: 127.0.0.1, port 0, one thread per
// connection, one answer per connection, optionally sent slowly.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace aitest {

// The defaults describe an empty 200 answer sent without pauses.
struct Respuesta {
    int status = 200;
    std::string body;
    int trickle_ms = 0;  // pause between 64-KiB pieces
};

// One thread accepts connections and starts another for each, which reads the request, records it,
// asks the handler and sends the answer. The handler can therefore run on several threads at once
// and must guard what it shares. m_ protects the thread list and the recorded requests.
class Servidor {
public:
    explicit Servidor(std::function<Respuesta(const std::string& target)> h) : h_(std::move(h)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t l = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
        // The address was bound with port zero, so the system chose a free port, and getsockname
        // is what reveals it for url().
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 16);
        acc_ = std::thread([this] { aceptar(); });
    }
    ~Servidor() {
        // Raised before the shutdown that wakes the blocked accept, and also ends slow bodies at
        // their next piece.
        parar_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        acc_.join();
        std::lock_guard<std::mutex> g(m_);
        for (auto& t : hilos_) t.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> pedidos() {
        std::lock_guard<std::mutex> g(m_);
        return pedidos_;
    }

private:
    void aceptar() {
        while (!parar_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::lock_guard<std::mutex> g(m_);
            hilos_.emplace_back([this, c] { atender(c); });
        }
    }
    void atender(int c) {
        std::string req;
        char b[4096];
        // A request may arrive in several reads, so they are joined until the blank line that ends
        // the headers.
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, b, sizeof b, 0);
            if (n <= 0) break;
            req.append(b, static_cast<size_t>(n));
        }
        const size_t s1 = req.find(' '), s2 = req.find(' ', s1 + 1);
        // For "GET /ia/x HTTP/1.1" the spaces are at 3 and 9, giving the five characters "/ia/x".
        const std::string target = s1 == std::string::npos ? "" : req.substr(s1 + 1, s2 - s1 - 1);
        {
            std::lock_guard<std::mutex> g(m_);
            pedidos_.push_back(req);
        }
        Respuesta r = h_(target);
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " +
                           std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
        enviar(c, head.data(), head.size());
        // A body of 150000 bytes goes out as 65536, 65536 and 18928.
        for (size_t off = 0; off < r.body.size() && !parar_;) {
            const size_t k = std::min<size_t>(65536, r.body.size() - off);
            if (!enviar(c, r.body.data() + off, k)) break;
            off += k;
            if (r.trickle_ms) std::this_thread::sleep_for(std::chrono::milliseconds(r.trickle_ms));
        }
        ::shutdown(c, SHUT_WR);
        ::close(c);
    }
    static bool enviar(int c, const char* p, size_t n) {
        while (n) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
            // that has hung up into an error return instead of a SIGPIPE that would end the test
            // process.
            ssize_t w = ::send(c, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    std::function<Respuesta(const std::string&)> h_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> parar_{false};
    std::thread acc_;
    std::mutex m_;
    std::vector<std::thread> hilos_;
    std::vector<std::string> pedidos_;
};

}  // namespace aitest
