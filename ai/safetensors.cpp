/*
 * Loads a safetensors file into named arrays and hands them out as float tensors. _safetensors
 * reads the length-prefixed JSON header, then checks each entry's type, offsets and shape against
 * the file size before it allocates or reads the data. CargaEstricta takes over the resulting
 * list: tomar converts one weight and marks it used, and terminar, called after the last tomar,
 * throws if one was left over.
 */
#include "ai/safetensors.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

namespace ai {

namespace {

using nlohmann::ordered_json;

size_t ancho(TipoDato t) {
    switch (t) {
        case TipoDato::F32: return 4;
        case TipoDato::I64: return 8;
        case TipoDato::F16: return 2;
    }
    return 1;
}

// An unsupported dtype throws out_of_range, as a missing key does in clave; malformed values throw
// runtime_error instead.
TipoDato tipo_de(const std::string& texto) {
    if (texto == "F32") return TipoDato::F32;
    if (texto == "I64") return TipoDato::I64;
    if (texto == "F16") return TipoDato::F16;
    throw std::out_of_range(texto);
}

const ordered_json& clave(const ordered_json& entrada, const char* nombre) {
    auto it = entrada.find(nombre);
    if (it == entrada.end()) throw std::out_of_range(nombre);
    return *it;
}

// Accepts integers only: -1 and 2.0 both throw, the second because JSON parses it as floating
// point.
uint64_t entero_no_negativo(const ordered_json& v, const std::string& que) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    throw std::runtime_error("safetensors: " + que + " no es un entero válido");
}

void leer_exacto(std::ifstream& f, char* dst, uint64_t n, const std::string& path) {
    f.read(dst, static_cast<std::streamsize>(n));
    if (static_cast<uint64_t>(f.gcount()) != n)
        throw std::runtime_error("safetensors: el archivo termina antes de tiempo: " + path);
}

}  // namespace

// Widens an IEEE half by rebuilding its value from sign, exponent and mantissa. 0xC000 has
// exponent 16 and mantissa 0, so 1024 * 2^-9 = 2, negated to -2.
float half_a_float(uint16_t h) {
    int signo = (h >> 15) & 1;
    int exp = (h >> 10) & 0x1f;
    int man = h & 0x3ff;
    float v;
    if (exp == 0) {
        // Subnormals have no implicit leading bit and a fixed scale, so 0x0001 is 2^-24 and zero
        // stays zero.
        v = std::ldexp(static_cast<float>(man), -24);
    } else if (exp == 31) {
        v = man ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    } else {
        // 0x400 restores the implicit bit; 25 is the exponent bias of 15 plus the 10 mantissa
        // bits.
        v = std::ldexp(static_cast<float>(man | 0x400), exp - 25);
    }
    // Applying the sign last also covers infinities and turns 0x8000 into -0.0.
    return signo ? -v : v;
}

Pesos _safetensors(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path);
    f.seekg(0, std::ios::end);
    const uint64_t tam = static_cast<uint64_t>(f.tellg());
    f.seekg(0);
    unsigned char cab[8];
    leer_exacto(f, reinterpret_cast<char*>(cab), 8, path);
    uint64_t n = 0;
    // The length is little-endian, so the highest byte goes in first: 10 01 followed by zeros
    // gives 272.
    for (int i = 7; i >= 0; --i) n = (n << 8) | cab[i];
    // Eight bytes have just been read, so tam - 8 cannot wrap, whereas 8 + n could for a huge n.
    // The check also bounds the string allocated next.
    if (n > tam - 8) throw std::runtime_error("safetensors: la cabecera pasa del final del archivo: " + path);
    std::string texto(static_cast<size_t>(n), '\0');
    leer_exacto(f, texto.data(), n, path);
    ordered_json cabecera;
    try {
        cabecera = ordered_json::parse(texto);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("safetensors: cabecera no válida: ") + e.what());
    }
    if (!cabecera.is_object()) throw std::runtime_error("safetensors: la cabecera no es un objeto");
    const uint64_t datos = 8 + n;
    const uint64_t area = tam - datos;

    Pesos out;
    for (auto it = cabecera.begin(); it != cabecera.end(); ++it) {
        if (it.key() == "__metadata__") continue;
        const ordered_json& e = it.value();
        if (!e.is_object()) throw std::runtime_error("safetensors: entrada no válida: " + it.key());
        const ordered_json& dt = clave(e, "dtype");
        const ordered_json& offs = clave(e, "data_offsets");
        const ordered_json& forma = clave(e, "shape");
        if (!dt.is_string()) throw std::out_of_range(dt.dump());
        Arreglo a;
        a.tipo = tipo_de(dt.get<std::string>());
        if (!offs.is_array() || offs.size() != 2)
            throw std::runtime_error("safetensors: data_offsets debe tener dos valores: " + it.key());
        uint64_t ini = entero_no_negativo(offs[0], "data_offsets");
        uint64_t fin = entero_no_negativo(offs[1], "data_offsets");
        if (!forma.is_array()) throw std::runtime_error("safetensors: shape no es una lista: " + it.key());
        for (const auto& d : forma) {
            uint64_t v = entero_no_negativo(d, "shape");
            // Beyond this limit the cast below would turn the dimension negative.
            if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                throw std::runtime_error("safetensors: shape demasiado grande: " + it.key());
            a.shape.push_back(static_cast<int64_t>(v));
        }
        int64_t cuenta;
        try {
            cuenta = element_count(a.shape);
        } catch (const std::invalid_argument&) {
            throw std::runtime_error("safetensors: shape demasiado grande: " + it.key());
        }
        // Checked before subtracting, since an unsigned fin - ini would wrap to a huge size.
        if (fin < ini) throw std::runtime_error("safetensors: data_offsets al revés: " + it.key());
        const uint64_t bytes = fin - ini;
        const size_t w = ancho(a.tipo);
        // Shape [2, 3] in F32 needs 24 bytes: 24 / 4 = 6 elements. The remainder test rejects 26
        // bytes, which would also divide down to 6. Dividing avoids the overflow that cuenta * w
        // could hit.
        if (bytes % w != 0 || bytes / w != static_cast<uint64_t>(cuenta))
            throw std::runtime_error("safetensors: el tamaño no corresponde a la forma: " + it.key());
        // Comes before the buffer is allocated, so an entry cannot ask for more memory than the
        // file has data.
        if (fin > area) throw std::runtime_error("safetensors: los datos pasan del final del archivo: " + it.key());
        std::vector<unsigned char> buf(static_cast<size_t>(bytes));
        f.clear();
        // Offsets count from the end of the header, and seeking for each entry lets the data lie
        // in any order.
        f.seekg(static_cast<std::streamoff>(datos + ini));
        leer_exacto(f, reinterpret_cast<char*>(buf.data()), bytes, path);
        const size_t m = static_cast<size_t>(cuenta);
        // Little-endian on disk; assembled byte by byte so the host order never matters.
        switch (a.tipo) {
            case TipoDato::F32:
                a.f32.resize(m);
                for (size_t i = 0; i < m; ++i) {
                    uint32_t u = 0;
                    for (int b = 3; b >= 0; --b) u = (u << 8) | buf[i * 4 + static_cast<size_t>(b)];
                    // Copies the bit pattern, not the number: bytes 00 00 80 3F form 0x3F800000,
                    // which is 1.0f.
                    std::memcpy(&a.f32[i], &u, 4);
                }
                break;
            case TipoDato::I64:
                a.i64.resize(m);
                for (size_t i = 0; i < m; ++i) {
                    uint64_t u = 0;
                    for (int b = 7; b >= 0; --b) u = (u << 8) | buf[i * 8 + static_cast<size_t>(b)];
                    std::memcpy(&a.i64[i], &u, 8);
                }
                break;
            case TipoDato::F16:
                a.f16.resize(m);
                // Halves stay as raw bits here; a_tensor widens them.
                for (size_t i = 0; i < m; ++i)
                    a.f16[i] = static_cast<uint16_t>(buf[i * 2] | (buf[i * 2 + 1] << 8));
                break;
        }
        out.emplace_back(it.key(), std::move(a));
    }
    return out;
}

Tensor a_tensor(const Arreglo& a) {
    Tensor t;
    t.shape = a.shape;
    switch (a.tipo) {
        case TipoDato::F32: t.data.assign(a.f32.begin(), a.f32.end()); break;
        case TipoDato::I64:
            t.data.reserve(a.i64.size());
            // Float holds integers exactly up to 2^24; beyond that they may round, as 16777217
            // does to 16777216.
            for (int64_t v : a.i64) t.data.push_back(static_cast<float>(v));
            break;
        case TipoDato::F16:
            t.data.reserve(a.f16.size());
            for (uint16_t v : a.f16) t.data.push_back(half_a_float(v));
            break;
    }
    return t;
}

// usados_ takes its size from the member, not from the moved-from argument, so pesos_ has to be
// declared first in the class.
CargaEstricta::CargaEstricta(Pesos pesos) : pesos_(std::move(pesos)), usados_(pesos_.size(), false) {}

// Returns a converted copy of the first entry with that name, so a weight may be taken more than
// once. An empty forma skips the shape check. A shape mismatch throws before the weight is marked
// used; an unknown name throws out_of_range.
Tensor CargaEstricta::tomar(const std::string& nombre, const std::vector<int64_t>& forma) {
    for (size_t i = 0; i < pesos_.size(); ++i) {
        if (pesos_[i].first != nombre) continue;
        if (!forma.empty() && pesos_[i].second.shape != forma)
            throw std::runtime_error("el peso " + nombre + " tiene la forma " + shape_text(pesos_[i].second.shape) +
                                     " y se esperaba " + shape_text(forma));
        usados_[i] = true;
        return a_tensor(pesos_[i].second);
    }
    throw std::out_of_range(nombre);
}

// Reports the first unused weight in file order. A repeated name also ends up here, because tomar
// only reaches its first entry.
void CargaEstricta::terminar() const {
    for (size_t i = 0; i < pesos_.size(); ++i)
        if (!usados_[i]) throw std::runtime_error("peso sobrante: " + pesos_[i].first);
}

}  // namespace ai
