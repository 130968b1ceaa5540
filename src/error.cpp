/*
 * Turns an error and its causes into one text, indenting line breaks inside a cause so that its
 * later lines stay aligned with its first.
 */
#include "error.h"

namespace lumenfeed {

namespace {

void append_indented(std::string& out, const std::string& text, std::size_t indent) {
    for (char c : text) {
        out += c;
        if (c == '\n') out.append(indent, ' ');
    }
}

}  // namespace

std::string Error::report() const {
    std::string out = message;
    if (causes.empty()) return out;
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
        out += "\n    ";
        append_indented(out, causes.front(), 4);
        return out;
    }
    for (std::size_t i = 0; i < causes.size(); ++i) {
        std::string number = std::to_string(i);
        out += '\n';
        // Right-aligns the number in five columns: index 0 gives four spaces, "0" and ": ", seven
        // characters matching the indent below.
        out.append(number.size() < 5 ? 5 - number.size() : 0, ' ');
        out += number;
        out += ": ";
        append_indented(out, causes[i], 7);
    }
    return out;
}

}  // namespace lumenfeed
