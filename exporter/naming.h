// Names of timelines: the default sequence name of an event and the names of variant timelines
// written beside a sync's Premiere XML ("… (canciones).xml", "Boda (Brisvane, canciones)").
#pragma once
#include <string>
#include <string_view>

namespace exporter {

// Sequence name from the event folder: its last component (after the last "\", "/" or drive
// colon) followed by " (Brisvane)"; a folder ending in a separator gives " (Brisvane)".
std::string default_seq_name(std::string_view folder);

// The sync's own sequence name: name + " (Brisvane)".
std::string sync_seq_name(std::string_view name);

// Variant sequence name: name + " (Brisvane, " + suffix + ")".
std::string variant_seq_name(std::string_view name, std::string_view suffix);

struct VariantPaths {
    std::string xml;
    std::string fcpxml;
};
// Paths of a variant pair beside the sync's XML: the XML path without its extension, then
// " (" + suffix + ")", then ".xml" / ".fcpxml". "D:\B\Boda - Brisvane.xml" with "canciones"
// gives "D:\B\Boda - Brisvane (canciones).xml".
VariantPaths variant_paths(std::string_view xml_path, std::string_view suffix);

}  // namespace exporter
