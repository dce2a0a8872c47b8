#include "exporter/naming.h"

namespace exporter {

namespace {

// Start of the last path component, splitting as Windows does (both separators, drive colon).
size_t last_component(std::string_view p) {
    size_t cut = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\' || p[i] == '/') cut = i + 1;
    }
    if (cut == 0 && p.size() >= 2 && p[1] == ':') cut = 2;
    return cut;
}

}  // namespace

std::string default_seq_name(std::string_view folder) {
    return std::string(folder.substr(last_component(folder))) + " (Brisvane)";
}

std::string sync_seq_name(std::string_view name) { return std::string(name) + " (Brisvane)"; }

std::string variant_seq_name(std::string_view name, std::string_view suffix) {
    return std::string(name) + " (Brisvane, " + std::string(suffix) + ")";
}

VariantPaths variant_paths(std::string_view xml_path, std::string_view suffix) {
    // The extension is the last dot of the last component, not counting leading dots.
    size_t start = last_component(xml_path);
    size_t lead = start;
    while (lead < xml_path.size() && xml_path[lead] == '.') ++lead;
    size_t dot = xml_path.rfind('.');
    std::string_view stem = xml_path;
    if (dot != std::string_view::npos && dot > lead) stem = xml_path.substr(0, dot);
    std::string base = std::string(stem) + " (" + std::string(suffix) + ")";
    return {base + ".xml", base + ".fcpxml"};
}

}  // namespace exporter
