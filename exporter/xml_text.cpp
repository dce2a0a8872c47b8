/*
 * Serialises an element tree into the text of an XML file. xml_document writes the two head lines,
 * lets write_element append the tree recursively to one string, then turns line feeds into CR LF
 * in a single pass, so the writer itself uses plain "\n". Values are escaped while writing, so add
 * and set take raw text; element names and attribute keys go out unescaped.
 */
#include "exporter/xml_text.h"

namespace exporter {

namespace {

void write_element(const XmlElement& e, int level, std::string& out) {
    out.append(static_cast<size_t>(level) * 2, ' ');
    out += '<';
    out += e.name;
    for (const auto& [k, v] : e.attrs) {
        out += ' ';
        out += k;
        out += "=\"";
        out += xml_escape_attr(v);
        out += '"';
    }
    // Children win over text: the text of an element that has both is not written.
    if (!e.children.empty()) {
        out += ">\n";
        for (const auto& c : e.children) write_element(*c, level + 1, out);
        out.append(static_cast<size_t>(level) * 2, ' ');
        out += "</";
        out += e.name;
        out += ">\n";
    } else if (!e.text.empty()) {
        out += '>';
        out += xml_escape_text(e.text);
        out += "</";
        out += e.name;
        out += ">\n";
    } else {
        out += " />\n";
    }
}

}  // namespace

XmlElement& XmlElement::add(std::string child_name, std::string child_text) {
    auto c = std::make_unique<XmlElement>();
    c->name = std::move(child_name);
    c->text = std::move(child_text);
    children.push_back(std::move(c));
    // The child lives on the heap, so growth of the vector moves only the pointers and this
    // reference stays good.
    return *children.back();
}

XmlElement& XmlElement::set(std::string key, std::string value) {
    // A key set twice is not replaced and would appear twice, which XML forbids.
    attrs.emplace_back(std::move(key), std::move(value));
    return *this;
}

std::string xml_escape_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += ch;
        }
    }
    return out;
}

std::string xml_escape_attr(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            // An XML reader turns literal line breaks and tabs in attributes into spaces;
            // references survive that, and the CR LF pass of xml_document too.
            case '\r': out += "&#13;"; break;
            case '\n': out += "&#10;"; break;
            case '\t': out += "&#09;"; break;
            default: out += ch;
        }
    }
    return out;
}

std::string xml_document(const XmlElement& root) {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE " + root.name + ">\n";
    write_element(root, 0, body);
    // Line ends are made once at the end, so a line feed inside a text becomes CR LF too.
    std::string out;
    out.reserve(body.size() + body.size() / 16);
    for (char ch : body) {
        if (ch == '\n') out += '\r';
        out += ch;
    }
    return out;
}

}  // namespace exporter
