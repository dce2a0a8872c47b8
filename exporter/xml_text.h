// Element tree and byte-exact text of the timeline files: prolog and DOCTYPE lines, two spaces
// per level, attributes in the order set, " />" for empty elements, CR LF line ends.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace exporter {

// One element: name, attributes in the order set, text (leaves only) and children.
struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string text;
    std::vector<std::unique_ptr<XmlElement>> children;

    // Appends a child and returns it; references to earlier children stay valid.
    XmlElement& add(std::string child_name, std::string child_text = {});
    // Sets an attribute (appended after those already set) and returns this element.
    XmlElement& set(std::string key, std::string value);
};

// Text escaping: "&", "<", ">" only.
std::string xml_escape_text(std::string_view s);
// Attribute escaping: also the double quote, CR, LF and tab as character references.
std::string xml_escape_attr(std::string_view s);

// The whole file: UTF-8 without a byte-order mark, the prolog line, "<!DOCTYPE root>", the tree
// from column 0, every line end (also a line feed inside a text) CR LF, the last one included.
std::string xml_document(const XmlElement& root);

}  // namespace exporter
