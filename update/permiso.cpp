// Ed25519 verification in extended homogeneous coordinates over libcrypto's BIGNUM. Inputs are
// all public (key, list, signature), so nothing here needs to run in constant time.
#include "update/permiso.h"

#include <openssl/bn.h>

#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "base/crypto.h"

namespace update {

namespace {

// Checks an Ed25519 signature by decoding the key and R into curve points and comparing [S]B with
// R + [k]A. Num owns the BIGNUMs, the small functions over it compute modulo p or L, and the point
// operations read their constants from curva(). That object is built on first use and shared by
// all threads, while scratch space is one BN_CTX per thread. Failures of the library travel as
// bad_alloc up to ed25519_ok, which turns them into false.
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

BN_CTX* ctx() {
    // A BN_CTX must not be used by two threads at once, so each thread has its own, freed when the
    // thread ends.
    thread_local std::unique_ptr<BN_CTX, CtxFree> c(BN_CTX_new());
    if (!c) throw std::bad_alloc();
    return c.get();
}

// An unbounded integer owning its BIGNUM.
class Num {
public:
    Num() : b_(BN_new()) { check(); }
    explicit Num(unsigned long v) : Num() { ok(BN_set_word(b_, v)); }
    Num(const Num& o) : b_(BN_dup(o.b_)) { check(); }
    // The moved-from object holds null: it may only be destroyed or assigned to. BN_free accepts
    // null.
    Num(Num&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    // Taking o by value serves copy and move alike: a copy is allocated before the swap, and o's
    // destructor frees the old number.
    Num& operator=(Num o) noexcept {
        std::swap(b_, o.b_);
        return *this;
    }
    ~Num() { BN_free(b_); }
    BIGNUM* get() const { return b_; }
    static void ok(int r) {
        if (!r) throw std::bad_alloc();
    }
private:
    void check() const {
        if (!b_) throw std::bad_alloc();
    }
    BIGNUM* b_;
};

Num from_le(std::string_view bytes) {
    Num n;
    if (!BN_lebin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                     static_cast<int>(bytes.size()), n.get()))
        throw std::bad_alloc();
    return n;
}

Num from_dec(const char* text) {
    BIGNUM* b = nullptr;
    if (!BN_dec2bn(&b, text)) throw std::bad_alloc();
    Num r;
    const bool copied = BN_copy(r.get(), b) != nullptr;
    // Freed before the result is checked, so a failed copy does not leak b.
    BN_free(b);
    Num::ok(copied);
    return r;
}

bool equal(const Num& a, const Num& b) { return BN_cmp(a.get(), b.get()) == 0; }
bool is_zero(const Num& a) { return BN_is_zero(a.get()); }

// Arithmetic modulo m; every result lies in 0..m-1, negative differences included.
Num mod(const Num& a, const Num& m) {
    Num r;
    Num::ok(BN_nnmod(r.get(), a.get(), m.get(), ctx()));
    return r;
}
Num mul(const Num& a, const Num& b, const Num& m) {
    Num r;
    Num::ok(BN_mod_mul(r.get(), a.get(), b.get(), m.get(), ctx()));
    return r;
}
Num add(const Num& a, const Num& b, const Num& m) {
    Num r;
    Num::ok(BN_mod_add(r.get(), a.get(), b.get(), m.get(), ctx()));
    return r;
}
Num sub(const Num& a, const Num& b, const Num& m) {
    Num r;
    Num::ok(BN_mod_sub(r.get(), a.get(), b.get(), m.get(), ctx()));
    return r;
}
Num pow(const Num& a, const Num& e, const Num& m) {
    Num r;
    Num::ok(BN_mod_exp(r.get(), a.get(), e.get(), m.get(), ctx()));
    return r;
}

// Stands for x = X/Z, y = Y/Z. T must equal XY/Z in every point built, since _sumar relies on it.
struct Punto {
    Num X, Y, Z, T;
};

struct Curva {
    Num p, d, L, I;
    Punto B;
};

const Curva& curva();

// x from y and the sign bit, or nothing when y has no point on the curve.
std::optional<Num> xrec_with(const Num& y, int signo, const Num& p, const Num& d, const Num& I) {
    Num yy = mul(y, y, p);
    Num u = sub(yy, Num(1), p);
    Num v = add(mul(d, yy, p), Num(1), p);
    Num pm2;
    Num::ok(BN_sub(pm2.get(), p.get(), Num(2).get()));
    // The curve equation solved for x²: (y² - 1) / (d·y² + 1). Raising to p - 2 gives the inverse
    // modulo the prime p.
    Num x2 = mul(u, pow(v, pm2, p), p);
    if (is_zero(x2)) {
        // Zero is its own negative, so a sign bit of 1 has no x to select.
        if (signo) return std::nullopt;
        return Num(0);
    }
    Num e;  // (p + 3) / 8
    Num::ok(BN_add(e.get(), p.get(), Num(3).get()));
    Num::ok(BN_rshift(e.get(), e.get(), 3));
    // As p is 5 modulo 8, this power squares to x2 or to -x2 whenever x2 has a root; multiplying
    // by I, a root of -1, mends the second case. With p = 13 and x2 = 4: e = 2, x = 3, whose
    // square 9 is -4; I = 8 turns x into 11, and 121 mod 13 = 4. A number without a root fails the
    // second test.
    Num x = pow(x2, e, p);
    if (!equal(mul(x, x, p), x2)) x = mul(x, I, p);
    if (!equal(mul(x, x, p), x2)) return std::nullopt;
    // p is odd, so x and p - x differ in parity and signo picks exactly one.
    if (BN_is_odd(x.get()) != signo) x = sub(p, x, p);
    return x;
}

std::optional<Num> _xrec(const Num& y, int signo) {
    const Curva& c = curva();
    return xrec_with(y, signo, c.p, c.d, c.I);
}

// These formulas are complete on this curve: distinct points, doubling and the neutral point need
// no separate cases, and there is no inversion.
Punto _sumar(const Punto& P, const Punto& Q) {
    const Curva& c = curva();
    const Num& p = c.p;
    Num A = mul(sub(P.Y, P.X, p), sub(Q.Y, Q.X, p), p);
    Num B = mul(add(P.Y, P.X, p), add(Q.Y, Q.X, p), p);
    Num C = mul(mul(Num(2), c.d, p), mul(P.T, Q.T, p), p);
    Num D = mul(mul(Num(2), P.Z, p), Q.Z, p);
    Num E = sub(B, A, p), F = sub(D, C, p), G = add(D, C, p), H = add(B, A, p);
    return {mul(E, F, p), mul(G, H, p), mul(F, G, p), mul(E, H, p)};
}

Punto neutro() { return {Num(0), Num(1), Num(1), Num(0)}; }

// Doubles and adds from the lowest bit, using up its own copy of s. For s = 6 (binary 110) it
// skips P, then adds 2P and 4P.
Punto _mult(Num s, Punto P) {
    Punto Q = neutro();
    while (!is_zero(s)) {
        if (BN_is_odd(s.get())) Q = _sumar(Q, P);
        P = _sumar(P, P);
        Num::ok(BN_rshift1(s.get(), s.get()));
    }
    return Q;
}

bool _igual(const Punto& P, const Punto& Q) {
    const Num& p = curva().p;
    // One point has many X, Y, Z triples, so the fractions are compared by cross-multiplying.
    return equal(mul(P.X, Q.Z, p), mul(Q.X, P.Z, p)) && equal(mul(P.Y, Q.Z, p), mul(Q.Y, P.Z, p));
}

// 32 bytes to a point, or nothing (wrong length, y not below p, no x for y and the sign).
std::optional<Punto> _punto(std::string_view b) {
    const Curva& c = curva();
    if (b.size() != 32) return std::nullopt;
    std::string bytes(b);
    // The top bit of the last byte is the sign of x and the other 255 bits are y; it must be
    // cleared before y is compared with p.
    const int signo = (static_cast<unsigned char>(bytes[31]) >> 7) & 1;
    bytes[31] = static_cast<char>(static_cast<unsigned char>(bytes[31]) & 0x7F);
    Num y = from_le(bytes);
    if (BN_cmp(y.get(), c.p.get()) >= 0) return std::nullopt;
    auto x = _xrec(y, signo);
    if (!x) return std::nullopt;
    Num t = mul(*x, y, c.p);
    return Punto{std::move(*x), std::move(y), Num(1), std::move(t)};
}

Curva make_curva() {
    Curva c;
    Num two(2);
    Num::ok(BN_lshift(c.p.get(), Num(1).get(), 255));
    Num::ok(BN_sub(c.p.get(), c.p.get(), Num(19).get()));
    auto inv = [&](const Num& x) {  // x^(p-2)
        Num e;
        Num::ok(BN_sub(e.get(), c.p.get(), two.get()));
        return pow(x, e, c.p);
    };
    c.d = mul(sub(Num(0), Num(121665), c.p), inv(Num(121666)), c.p);
    Num::ok(BN_lshift(c.L.get(), Num(1).get(), 252));
    Num::ok(BN_add(c.L.get(), c.L.get(), from_dec("27742317777372353535851937790883648493").get()));
    Num e;  // (p - 1) / 4
    Num::ok(BN_sub(e.get(), c.p.get(), Num(1).get()));
    Num::ok(BN_rshift(e.get(), e.get(), 2));
    // 2 is not a square modulo p, so this power squares to -1.
    c.I = pow(two, e, c.p);
    Num by = mul(Num(4), inv(Num(5)), c.p);
    // The constants are passed in because _xrec would call curva() while its static is still being
    // built here.
    Num bx = *xrec_with(by, 0, c.p, c.d, c.I);
    Num bt = mul(bx, by, c.p);
    c.B = Punto{std::move(bx), std::move(by), Num(1), std::move(bt)};
    return c;
}

const Curva& curva() {
    static const Curva c = make_curva();
    return c;
}

}  // namespace

bool ed25519_ok(std::string_view publica, std::string_view mensaje, std::string_view firma) noexcept {
    try {
        if (publica.size() != 32 || firma.size() != 64) return false;
        const Curva& c = curva();
        auto A = _punto(publica);
        auto R = _punto(firma.substr(0, 32));
        if (!A || !R) return false;
        Num S = from_le(firma.substr(32, 32));
        // S + L would give the same point [S]B, so only the reduced value is accepted.
        if (BN_cmp(S.get(), c.L.get()) >= 0) return false;
        std::string h;
        h.reserve(64 + mensaje.size());
        h.append(firma.substr(0, 32)).append(publica).append(mensaje);
        Num k = mod(from_le(base::sha512_raw(h)), c.L);
        return _igual(_mult(S, c.B), _sumar(*R, _mult(k, *A)));
    } catch (...) {
        return false;
    }
}

std::string _b64(std::string_view s) {
    std::string t(s);
    // A 64-byte signature takes 86 characters: 86 % 4 = 2, so two "=" are added. A length already
    // divisible by 4 gets none.
    t.append((4 - t.size() % 4) % 4, '=');
    return base::b64url_decode(t);
}

}  // namespace update
