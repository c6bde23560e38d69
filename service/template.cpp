/*
 * Expands a page template into one string in a single left-to-right pass. Plain text is copied as
 * it is, and each {{name}} or {{{name}}} is looked up in the values map. A section marker makes
 * the function call itself on the section's body. renderTemplate owns the output buffer and passes
 * it down through every level, and htmlEscape is applied to every double-brace place.
 */
#include "template.h"

namespace {

const std::string &valueOf(const TemplateValues &values, const std::string &name) {
    auto found = values.find(name);
    if (found == values.end()) throw TemplateError("the page names no value \"" + name + "\"");
    return found->second;
}

void render(std::string_view text, const TemplateValues &values, std::string &out) {
    size_t at = 0;
    while (at < text.size()) {
        size_t open = text.find("{{", at);
        if (open == std::string_view::npos) {
            out.append(text.substr(at));
            return;
        }
        out.append(text.substr(at, open - at));
        // The triple brace is checked first, so "{{{x}}}" is not read as "{{" followed by the name
        // "{x".
        bool raw = text.substr(open, 3) == "{{{";
        size_t nameAt = open + (raw ? 3 : 2);
        size_t close = text.find(raw ? "}}}" : "}}", nameAt);
        if (close == std::string_view::npos) throw TemplateError("a place is not closed");
        std::string name(text.substr(nameAt, close - nameAt));
        at = close + (raw ? 3 : 2);
        if (!raw && !name.empty() && (name[0] == '#' || name[0] == '^')) {
            std::string key = name.substr(1);
            std::string end = "{{/" + key + "}}";
            // The first matching end marker closes the section, so a section cannot hold another
            // section of the same name.
            size_t endAt = text.find(end, at);
            if (endAt == std::string_view::npos) throw TemplateError("the section \"" + key + "\" is not closed");
            // The body is kept when the value's emptiness differs from "is this a caret section".
            // With "#" and value "x", false == false, so it renders; with "^" and value "", true
            // == true, so it renders.
            if (valueOf(values, key).empty() == (name[0] == '^')) render(text.substr(at, endAt - at), values, out);
            at = endAt + end.size();
        } else if (raw) {
            out += valueOf(values, name);
        } else {
            out += htmlEscape(valueOf(values, name));
        }
    }
}

}  // namespace

std::string renderTemplate(std::string_view text, const TemplateValues &values) {
    std::string out;
    out.reserve(text.size() + 256);
    render(text, values, out);
    return out;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}
