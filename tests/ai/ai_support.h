// Helpers of the AI tests: seeded tensors, safetensors files written byte by byte, and small
// separation networks with seeded weights put where a model folder keeps them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/htdemucs.h"
#include "ai/safetensors.h"
#include "ai/tensor.h"

namespace aitest {

inline ai::Tensor seeded(std::vector<int64_t> shape, uint32_t seed, float scale = 1.0f) {
    ai::Tensor t(std::move(shape));
    std::mt19937 g(seed);
    std::normal_distribution<float> d(0.0f, scale);
    for (float& v : t.data) v = d(g);
    return t;
}

struct Entry {
    std::string name, dtype;
    std::vector<int64_t> shape;
    std::string bytes;
};

inline std::string f32_bytes(const std::vector<float>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}
template <class A>
std::string f32_bytes(const std::vector<float, A>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

// Writes header and data as given; `reverse_data` stores the regions in the opposite order.
inline void write_safetensors(const std::string& path, const std::vector<Entry>& entries,
                              const nlohmann::ordered_json& metadata = nullptr, bool reverse_data = false,
                              bool metadata_between = false) {
    nlohmann::ordered_json head = nlohmann::ordered_json::object();
    std::vector<uint64_t> begin(entries.size());
    uint64_t pos = 0;
    for (size_t k = 0; k < entries.size(); ++k) {
        size_t i = reverse_data ? entries.size() - 1 - k : k;
        begin[i] = pos;
        pos += entries[i].bytes.size();
    }
    if (!metadata.is_null() && !metadata_between) head["__metadata__"] = metadata;
    for (size_t i = 0; i < entries.size(); ++i) {
        head[entries[i].name] = {{"dtype", entries[i].dtype},
                                 {"shape", entries[i].shape},
                                 {"data_offsets", {begin[i], begin[i] + entries[i].bytes.size()}}};
        if (!metadata.is_null() && metadata_between && i == 0) head["__metadata__"] = metadata;
    }
    std::string h = head.dump();
    std::ofstream f(path, std::ios::binary);
    uint64_t n = h.size();
    for (int b = 0; b < 8; ++b) f.put(static_cast<char>((n >> (8 * b)) & 0xff));
    f << h;
    for (size_t k = 0; k < entries.size(); ++k) f << entries[reverse_data ? entries.size() - 1 - k : k].bytes;
}

inline void write_tensors(const std::string& path, const std::vector<std::pair<std::string, ai::Tensor>>& ts,
                          const nlohmann::ordered_json& metadata = nullptr) {
    std::vector<Entry> es;
    for (const auto& [name, t] : ts) es.push_back({name, "F32", t.shape, f32_bytes(t.data)});
    write_safetensors(path, es, metadata);
}

// Loaded weights as named tensors, each name behind `prefijo`.
inline std::vector<std::pair<std::string, ai::Tensor>> tensores(const ai::Pesos& p, const std::string& prefijo = "") {
    std::vector<std::pair<std::string, ai::Tensor>> ts;
    for (const auto& [n, a] : p) ts.emplace_back(prefijo + n, ai::a_tensor(a));
    return ts;
}

// A small separation network with every kind of layer: group norms from the second layer, DConv in
// both directions, the bottom projections and three transformer layers (self, cross, self).
inline ai::ConfigHTDemucs htdemucs_pequena(int64_t segment_length) {
    ai::ConfigHTDemucs c;
    c.channels = 4;
    c.nfft = 512;
    c.depth = 2;
    c.norm_starts = 1;
    c.norm_groups = 2;
    c.dconv_mode = 3;
    c.dconv_comp = 2;
    c.bottom_channels = 16;
    c.t_layers = 3;
    c.t_heads = 2;
    c.segment_length = segment_length;
    return c;
}

// A separation model of configuration `c` with weights seeded by `semilla`, as a model folder keeps
// it: <carpeta>/<nombre>.json and <carpeta>/<nombre>.safetensors.
inline void poner_htdemucs(const std::filesystem::path& carpeta, const std::string& nombre, const ai::ConfigHTDemucs& c,
                           uint32_t semilla) {
    std::ofstream(carpeta / (nombre + ".json"), std::ios::binary) << ai::config_a_json(c).dump();
    write_tensors((carpeta / (nombre + ".safetensors")).string(), tensores(ai::pesos_aleatorios(c, semilla)));
}

}  // namespace aitest
