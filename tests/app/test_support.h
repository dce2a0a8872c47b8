// Test helpers: a plain HTTP client over a raw socket, a parsed answer, free loopback ports,
// an in-memory exchange for the handler, HOME moved for a scope, and the real program started as a
// child process with a fixture that speaks to it as the page does.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/api.h"
#include "app/http_server.h"
#include "base/json.h"
#include "support/loopback_client.h"

namespace testsupport {

namespace fs = std::filesystem;

// Bodies the server answers with, as they go over the wire.
inline const std::string ICON = "{\"error\": \"Abre Brisvane desde su icono.\"}";
inline const std::string REFUSED = "{\"error\": \"petici\\u00f3n no v\\u00e1lida\"}";
inline const std::string NOT_FOUND = "{\"error\": \"no existe\"}";
inline const std::string OK = "{\"ok\": true}";
// Starts a server on the API's own request handler with `token`, kept for the whole test process
// (handlers may still be answering when the suite ends); returns its port.
inline uint16_t serve_api(const std::string& token) {
    app::configure_api({token, "entry", fs::temp_directory_path().string()});
    auto* server = new app::HttpServer(0);
    server->start(app::handle_request);
    return server->port();
}

inline const std::string ENTRY_PAGE =
    "<meta charset=\"utf-8\"><p style=\"font-family:sans-serif\">Abre Brisvane desde su icono.</p>";

struct Answer {
    bool got = false;  // a status line arrived
    int status = 0;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string raw;

    std::string header(const std::string& name) const {
        for (auto& [n, v] : headers) {
            if (n.size() != name.size()) continue;
            bool same = true;
            for (size_t i = 0; i < n.size(); ++i) same &= std::tolower(n[i]) == std::tolower(name[i]);
            if (same) return v;
        }
        return {};
    }
    bool has_header(const std::string& name) const {
        for (auto& [n, v] : headers)
            if (n == name) return true;
        return false;
    }
    std::vector<std::string> header_names() const {
        std::vector<std::string> out;
        for (auto& [n, v] : headers) out.push_back(n);
        return out;
    }
};

inline Answer parse_answer(const std::string& raw) {
    Answer a;
    a.raw = raw;
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    std::istringstream head(raw.substr(0, end));
    std::string line;
    std::getline(head, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    a.status_line = line;
    if (line.rfind("HTTP/", 0) != 0 || line.size() < 12) return a;
    a.got = true;
    a.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t c = line.find(':');
        if (c == std::string::npos) continue;
        std::string v = line.substr(c + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        a.headers.emplace_back(line.substr(0, c), v);
    }
    a.body = raw.substr(end + 4);
    return a;
}

inline bool send_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the server closes; "" after a reset or time-out with nothing read.
inline std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Sends the bytes as they are and reads the whole answer.
inline Answer raw_request(uint16_t port, const std::string& bytes) {
    int fd = connect_to(port);
    if (fd < 0) return {};
    send_all(fd, bytes);
    std::string raw = read_all(fd);
    ::close(fd);
    return parse_answer(raw);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

inline std::string build_request(const std::string& method, const std::string& target,
                                 const Headers& headers, const std::string& body = {},
                                 bool add_length = true) {
    std::string r = method + " " + target + " HTTP/1.1\r\n";
    for (auto& [n, v] : headers) r += n + ": " + v + "\r\n";
    if (add_length && (method == "POST" || !body.empty()))
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n" + body;
    return r;
}

inline Answer request(uint16_t port, const std::string& method, const std::string& target,
                      const Headers& headers, const std::string& body = {}) {
    return raw_request(port, build_request(method, target, headers, body));
}

// The headers the page sends: `host`, the token, then `more`, then the JSON type on a POST.
inline Headers page_headers(const std::string& host, const std::string& token, bool post, Headers more = {}) {
    Headers h = {{"Host", host}, {"X-DV-Token", token}};
    h.insert(h.end(), more.begin(), more.end());
    if (post) h.emplace_back("Content-Type", "application/json");
    return h;
}
inline std::string loopback_host(int port) { return "127.0.0.1:" + std::to_string(port); }

// One row of a table of requests: what is sent, and the status and exact body ("" to skip) it gets.
struct RequestCase {
    const char* name;
    std::string method, target;
    Headers headers;
    std::string body;
    int status;
    std::string answer;
};

inline bool port_free(int port) {
    if (port <= 0 || port > 65535) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// First port of a run of n consecutive free loopback ports in a high range.
inline int free_port_run(int n) {
    std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                     static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int tries = 0; tries < 500; ++tries) {
        int p = 20000 + static_cast<int>(rng() % 30000);
        bool all = true;
        for (int i = 0; i < n && all; ++i) all = port_free(p + i);
        if (all) return p;
    }
    return -1;
}

// A listening socket that keeps a port busy.
class PortHolder {
public:
    explicit PortHolder(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;  // a port just left by an earlier run may still be in TIME_WAIT
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
    }
    ~PortHolder() { ::close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// An exchange served from memory: the handler's answer collects in `out`.
class FakeExchange : public app::Exchange {
public:
    FakeExchange(std::string method, std::string target, Headers headers, std::string body = {})
        : body_(std::move(body)) {
        head_.method = std::move(method);
        head_.target = std::move(target);
        head_.headers = std::move(headers);
    }
    const app::RequestHead& head() const override { return head_; }
    std::string read_body() override { return body_; }
    void write(std::string_view bytes) override { out.append(bytes); }
    Answer answer() const { return parse_answer(out); }

    std::string out;

private:
    app::RequestHead head_;
    std::string body_;
};

// The API handler's answer to a request served from memory.
inline Answer serve_in_memory(const std::string& method, const std::string& target, const Headers& headers,
                              const std::string& body = {}) {
    FakeExchange ex(method, target, headers, body);
    app::handle_request(ex);
    return ex.answer();
}

// Percent-encodes every byte of a query value but letters, digits and "/", ".", "-", "_".
inline std::string url_quote(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string t;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
            t += static_cast<char>(c);
        } else {
            t += '%';
            t += hex[c >> 4];
            t += hex[c & 15];
        }
    }
    return t;
}

// HOME pointed at a folder for the life of the object (settings and results folders follow it).
class HomeAt {
public:
    explicit HomeAt(const fs::path& home) {
        if (const char* h = std::getenv("HOME")) old_ = h;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~HomeAt() {
        if (old_) ::setenv("HOME", old_->c_str(), 1);
        else ::unsetenv("HOME");
    }
    HomeAt(const HomeAt&) = delete;
    HomeAt& operator=(const HomeAt&) = delete;

private:
    std::optional<std::string> old_;
};

inline fs::path make_temp_dir(const std::string& prefix) {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    char* made = ::mkdtemp(tmpl.data());
    return made ? fs::path(made) : fs::path();
}

// Writes a small file standing for a recording ("x" unless told).
inline void touch(const fs::path& p, const std::string& s = "x") { std::ofstream(p) << s; }

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The real program as a child process, with its own environment and output files.
class Program {
public:
    Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const fs::path& out_file, std::optional<rlim_t> nofile_soft = std::nullopt) {
        // Everything the child needs is prepared before fork: only plain system calls follow.
        std::vector<std::string> envs;
        for (auto& [k, v] : env) envs.push_back(k + "=" + v);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        std::string out = out_file.string();
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        if (nofile_soft) lim.rlim_cur = *nofile_soft;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);  // its own group, so that an abandoned run goes with its children
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            if (nofile_soft) ::setrlimit(RLIMIT_NOFILE, &lim);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (pid_ > 0) ::setpgid(pid_, pid_);  // also here: the kill may come before the child runs
    }
    ~Program() {
        if (!exited_ && pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    pid_t pid() const { return pid_; }

    // Exit status once the program has ended within the time, else none.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    bool running() {
        if (exited_) return false;
        return !wait_exit(std::chrono::milliseconds(0)).has_value();
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

// Polls until the server answers the greeting, or the time passes.
inline bool wait_until_serving(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        Answer a = request(port, "GET", "/api/hello", {{"Host", "127.0.0.1"}});
        if (a.got && a.status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
}

// One run of the program in a home folder of its own, with a fake browser opener on PATH that
// writes the address it was given; DRAVENEL_TOKEN is "token-fijo-de-prueba" unless env sets it.
class ProgramRun {
public:
    // Where and how a run starts: a home folder to reuse (kept afterwards) instead of a new
    // one, and programs to start it through (the program and its flags are their last
    // arguments).
    struct Setup {
        std::optional<rlim_t> nofile_soft;
        std::optional<fs::path> home;
        std::vector<std::string> launcher;
        std::optional<fs::path> program;  // another copy of the program (BV_BRISVANE by default)
    };

    ProgramRun(std::vector<std::string> flags, std::map<std::string, std::string> env,
               std::optional<rlim_t> nofile_soft = std::nullopt)
        : ProgramRun(std::move(flags), std::move(env), Setup{nofile_soft, std::nullopt, {}, std::nullopt}) {}

    ProgramRun(std::vector<std::string> flags, std::map<std::string, std::string> env, const Setup& setup) {
        own_home_ = !setup.home;
        home_ = setup.home ? *setup.home : testsupport::make_temp_dir("bv_home_");
        fs::create_directories(home_ / "bin");
        fs::path opener = home_ / "bin" / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << (home_ / "abierto.txt").string() << "\"\n";
        fs::permissions(opener, fs::perms::owner_all);
        env["HOME"] = home_.string();
        if (!env.count("PATH")) env["PATH"] = (home_ / "bin").string() + ":/usr/bin:/bin";
        if (!env.count("DRAVENEL_TOKEN")) env["DRAVENEL_TOKEN"] = "token-fijo-de-prueba";
        std::vector<std::string> args = setup.launcher;
        args.push_back(setup.program ? setup.program->string() : std::string(BV_BRISVANE));
        args.insert(args.end(), flags.begin(), flags.end());
        program_ = std::make_unique<Program>(args, env, home_ / "salida.txt", setup.nofile_soft);
    }
    ~ProgramRun() {
        program_.reset();
        if (own_home_) fs::remove_all(home_);
    }
    Program& program() { return *program_; }
    const fs::path& home() const { return home_; }
    fs::path log_file() const { return home_ / ".config" / "dravenel" / "Dravenel.log"; }
    std::string log() const { return testsupport::read_text(log_file()); }
    std::string output() const { return testsupport::read_text(home_ / "salida.txt"); }
    fs::path opened_file() const { return home_ / "abierto.txt"; }

    // The port of the start line in the log, once it is there (0 if the program ended first).
    int port_from_log() {
        static const std::regex line("Brisvane en http://127\\.0\\.0\\.1:([0-9]+)/\n");
        for (int i = 0; i < 1000; ++i) {
            std::smatch m;
            std::string text = log();
            if (std::regex_search(text, m, line)) return std::stoi(m[1]);
            if (!program_->running()) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }
    // The address the fake browser opener received, once it has run.
    std::string opened_address() {
        for (int i = 0; i < 1000; ++i) {
            if (fs::exists(opened_file())) {
                std::string s = testsupport::read_text(opened_file());
                if (!s.empty()) return s;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }

private:
    fs::path home_;
    bool own_home_ = true;
    std::unique_ptr<Program> program_;
};

// A test of the real program: started with --no-browser on a free port with the fixture's token,
// and spoken to as the page does (JSON posts and reads with the token header, polls of a job's
// status route, outputs streamed by the token in the query).
class ProgramTest : public ::testing::Test {
protected:
    explicit ProgramTest(std::string token) : token_(std::move(token)) {}

    // Starts the program with `env` on top of its port and token (and `setup`'s home folder and
    // launcher), and waits for the start line naming that port.
    void start_program(std::map<std::string, std::string> env = {},
                       const ProgramRun::Setup& setup = {}) {
        port_ = free_port_run(1);
        ASSERT_GT(port_, 0);
        env["DRAVENEL_PORT"] = std::to_string(port_);
        env["DRAVENEL_TOKEN"] = token_;
        run_ = std::make_unique<ProgramRun>(std::vector<std::string>{"--no-browser"}, env, setup);
        ASSERT_EQ(run_->port_from_log(), port_) << run_->output() << run_->log();
    }

    // The page's request headers: the host with the port, the token, and the JSON type on a POST.
    Headers headers(bool post) const { return page_headers(loopback_host(port_), token_, post); }
    Answer post(const std::string& path, const base::json& body) const {
        return request(static_cast<uint16_t>(port_), "POST", path, headers(true), base::dumps(body));
    }
    // The answer's record of a POST that must succeed (null when nothing came back).
    base::json post_ok(const std::string& path, const base::json& body) const {
        Answer a = post(path, body);
        EXPECT_EQ(a.status, 200) << path << " " << a.body;
        return a.got ? base::loads(a.body) : base::json();
    }
    // The record a GET answers with (null when nothing came back).
    base::json get(const std::string& path) const {
        Answer a = request(static_cast<uint16_t>(port_), "GET", path, headers(false));
        return a.got ? base::loads(a.body) : base::json();
    }
    // Reads a status route until its job has ended (or until `done` holds), waiting `pause`
    // before each of at most `tries` reads after the first; hands every record but the last to
    // `seen` and returns the last.
    base::json poll(const std::string& route, int tries, std::chrono::milliseconds pause,
                    const std::function<void(const base::json&)>& seen = nullptr,
                    const std::function<bool(const base::json&)>& done = nullptr) const {
        base::json s = get(route);
        for (int i = 0; i < tries && !(done ? done(s) : !s.value("running", true)); ++i) {
            if (seen) seen(s);
            std::this_thread::sleep_for(pause);
            s = get(route);
        }
        return s;
    }
    // A file streamed as the page's player asks for it: the token in the query, no token header.
    Answer archivo(const fs::path& p) const {
        return request(static_cast<uint16_t>(port_), "GET", "/api/archivo?t=" + token_ + "&ruta=" + url_quote(p.string()),
                       {{"Host", "127.0.0.1"}});
    }

    std::string token_;
    int port_ = 0;
    std::unique_ptr<ProgramRun> run_;
};

}  // namespace testsupport
