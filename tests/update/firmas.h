// Test signer: an Ed25519 key made by OpenSSL for one test, and the helpers to turn bytes into
// hexadecimal and back. OpenSSL only signs here; the program verifies with its own code.
#pragma once
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testfirmas {

inline std::string unhex(std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
}

inline std::string hex(std::string_view b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

class Clave {
public:
    // A fresh random key, or the key of a 32-byte seed.
    Clave() {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY* k = nullptr;
        if (!c || EVP_PKEY_keygen_init(c) <= 0 || EVP_PKEY_keygen(c, &k) <= 0)
            throw std::runtime_error("keygen");
        EVP_PKEY_CTX_free(c);
        key_.reset(k);
    }
    explicit Clave(std::string_view seed) {
        key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(seed.data()),
                                                seed.size()));
        if (!key_) throw std::runtime_error("seed");
    }
    std::string publica() const {
        std::string out(32, '\0');
        size_t n = 32;
        EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()), &n);
        return out;
    }
    std::string firmar(std::string_view msg) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::string sig(64, '\0');
        size_t n = 64;
        if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) <= 0 ||
            EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                           reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) <= 0)
            throw std::runtime_error("sign");
        return sig;
    }
    // OpenSSL's own verification (the reference the benchmark compares with).
    bool verificar(std::string_view msg, std::string_view sig) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        return EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key_.get()) > 0 &&
               EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    }
private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

}  // namespace testfirmas
