#include "external_provider.h"

#include <string_view>

namespace lumenfeed {

namespace {

using PathString = std::filesystem::path::string_type;
using PathChar = std::filesystem::path::value_type;

bool is_separator(PathChar c) { return c == PathChar('\\') || c == PathChar('/'); }

PathChar ascii_lower(PathChar c) {
    return (c >= PathChar('A') && c <= PathChar('Z')) ? static_cast<PathChar>(c - PathChar('A') + PathChar('a')) : c;
}

// Only the text is lowered, so the suffix must be passed in lower case.
bool ends_with_ignoring_case(const PathString& text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    std::size_t start = text.size() - suffix.size();
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (ascii_lower(text[start + i]) != static_cast<PathChar>(suffix[i])) return false;
    return true;
}

PathString to_path_string(std::string_view ascii) { return PathString(ascii.begin(), ascii.end()); }

// The name Windows opens for a path: trailing dots and spaces are dropped,
// and "::$DATA" names the file's own contents; either may follow the other.
PathString opened_name(PathString text) {
    for (;;) {
        std::size_t before = text.size();
        while (!text.empty() && (text.back() == PathChar('.') || text.back() == PathChar(' '))) text.pop_back();
        if (ends_with_ignoring_case(text, "::$data")) text.resize(text.size() - 7);
        if (text.size() == before) return text;
    }
}

}  // namespace

Expected<std::filesystem::path> resolve_provider_program(
    const std::filesystem::path& configured, const std::function<bool(const std::filesystem::path&)>& file_exists) {
    const PathString& text = configured.native();
    if (text.empty() || is_separator(text.back())) return Error("program path has no file name");

    PathString program = text;
    if (!ends_with_ignoring_case(text, ".exe")) {
        PathString with_exe = text + to_path_string(".exe");
        if (file_exists(std::filesystem::path(with_exe))) program = with_exe;
    }
    // Windows hands a script given as the program to the command processor,
    // which parses the command line by its own rules; a provider is always
    // a program of its own.
    const PathString opened = opened_name(program);
    if (ends_with_ignoring_case(opened, ".bat") || ends_with_ignoring_case(opened, ".cmd"))
        return Error("command scripts are not started");
    return std::filesystem::path(program);
}

PathString provider_command_line(const std::filesystem::path& configured) {
    PathString line;
    line.reserve(configured.native().size() + 2);
    line += PathChar('"');
    line += configured.native();
    line += PathChar('"');
    return line;
}

}  // namespace lumenfeed
