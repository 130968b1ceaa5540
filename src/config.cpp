// The resolved configuration: defaults, placeholders, folders. Path joining
// follows Windows rules on the UTF-8 text itself rather than
// std::filesystem's host rules, so a native build joins the same way.

#include "config.h"

#include <fstream>
#include <utility>

#include "log.h"
#include "sys.h"

namespace lumenfeed::config {

namespace {

constexpr std::string_view kConfigFileName = "config.toml";
// A placeholder counts only at the very start of a path text and must match exactly, letter case
// included.
constexpr std::string_view kUserData = "%UserData%";
constexpr std::string_view kSharedData = "%SharedData%";
constexpr std::string_view kDsFolder = "%DSFolder%";

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A letter and a colon are enough, so C:, C:\x and the drive-relative C:x all qualify.
bool has_drive(std::string_view p) { return p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':'; }

// Length of a path's prefix: "C:" or "\\server\share"; 0 when it has none.
std::size_t prefix_length(std::string_view p) {
    if (has_drive(p)) return 2;
    // Exactly two leading separators introduce a server name. With a third one the text has no
    // prefix and counts as merely rooted.
    if (p.size() > 2 && is_separator(p[0]) && is_separator(p[1]) && !is_separator(p[2])) {
        std::size_t server_end = 2;
        while (server_end < p.size() && !is_separator(p[server_end])) ++server_end;
        // A server without a share is all prefix.
        if (server_end == p.size()) return p.size();
        // For \\srv\pub\x the server ends at index 5 and the share at index 9, so the prefix is
        // the first 9 characters, without the separator that follows.
        std::size_t share_end = server_end + 1;
        while (share_end < p.size() && !is_separator(p[share_end])) ++share_end;
        return share_end;
    }
    return 0;
}

// folder joined with rest the way Windows paths join.
std::string join(std::string_view folder, std::string_view rest) {
    if (has_drive(rest)) return std::string(rest);  // D:\x and D:x replace the folder
    if (!rest.empty() && is_separator(rest[0]))     // rooted: keep only the folder's drive
        return std::string(folder.substr(0, prefix_length(folder))) + std::string(rest);
    std::string out(folder);
    bool bare_drive = folder.size() == 2 && has_drive(folder);  // "C:" + "x" is "C:x"
    // An empty folder gets no backslash, since that would turn a relative rest into a rooted path.
    // An empty rest still gets one: C:\a joined with nothing is C:\a\.
    if (!out.empty() && !is_separator(out.back()) && !bare_drive) out += '\\';
    out += rest;
    return out;
}

// Decodes the UTF-8 code point at text[i] and moves past it. Invalid bytes
// (bad sequence, overlong, surrogate, beyond U+10FFFF) give U+FFFD, move by
// one byte and report false.
bool next_code_point(std::string_view text, std::size_t& i, char32_t& cp) {
    // Plain char may be signed, so bytes from 0x80 up must become unsigned before they are shifted
    // and compared. The caller guarantees that i lies inside the text.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    // The top bits of the lead byte give the sequence length. A stray continuation byte (0x80 to
    // 0xBF) or a byte from 0xF8 up matches no pattern and gets 0.
    const std::size_t length = lead < 0x80            ? 1
                               : (lead >> 5) == 0x06 ? 2
                               : (lead >> 4) == 0x0E ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 0;
    // Set up front so that each failing return below leaves the replacement character in cp.
    cp = U'\uFFFD';
    if (length == 0 || i + length > text.size()) {
        ++i;
        return false;
    }
    // The shift leaves just the payload bits of a multi-byte lead. For C3 A9 the length is 2, the
    // mask 0x1F and the value 3; the loop then makes (3 << 6) | 0x29 = 233, which is é.
    char32_t value = lead & (0x7F >> length);
    // For one byte the mask would be 0x3F and cut off bit 6, turning 0x41 ('A') into 0x01, so the
    // lead is taken whole.
    if (length == 1) value = lead;
    for (std::size_t k = 1; k < length; ++k) {
        // Only the lead is skipped here, so the byte that broke the sequence is examined again as
        // a lead of its own: C3 41 yields U+FFFD and then 'A'.
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return false;
        }
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // The smallest value that needs each length, indexed by length; entry 0 is never reached. C0
    // 80 decodes to 0, below the 0x80 required for two bytes, and is refused as overlong.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kMin[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++i;
        return false;
    }
    i += length;
    cp = value;
    return true;
}

bool is_valid_utf8(std::string_view text) {
    char32_t cp;
    for (std::size_t i = 0; i < text.size();)
        if (!next_code_point(text, i, cp)) return false;
    return true;
}

// The whole file, or nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // istream::read turns a failing read (a folder opened as a file, say)
    // into badbit instead of letting the buffer's exception out.
    std::string text;
    // The last, partial read sets the fail state but still delivers bytes, hence the gcount test
    // in the loop. A 5000-byte file arrives as 4096 and 904 bytes, and the next read gives 0 and
    // ends it.
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) text.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Reaching the end of the file sets other flags than bad, so only a real read error is caught
    // here. An empty file is a success and returns an empty text.
    if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
    return text;
}

// Handed out by reference so that the setter can replace it. There is no lock around it, so
// replacing it must not overlap a lookup.
KnownFolderLookup& known_folder_lookup() {
    static KnownFolderLookup lookup;
    return lookup;
}

std::string quoted(const std::filesystem::path& p) { return log::debug_quote(sys::path_utf8(p)); }

}  // namespace

void set_known_folder_lookup_for_tests(KnownFolderLookup lookup) { known_folder_lookup() = std::move(lookup); }

std::optional<std::filesystem::path> expand_placeholder(std::string_view text, std::string_view placeholder,
                                                        const std::filesystem::path& folder) {
    // A text shorter than the placeholder simply compares unequal. No separator is required after
    // the match: %DSFolder%x still expands, to x inside the folder.
    if (text.substr(0, placeholder.size()) != placeholder) return std::nullopt;
    // Leading backslashes must go before the join, which would otherwise take the rest as rooted
    // and keep only the folder's drive.
    std::string_view rest = text.substr(placeholder.size());
    while (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
    return sys::utf8_path(join(sys::path_utf8(folder), rest));
}

std::string sanitize_folder_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t start = i;
        char32_t cp;
        next_code_point(name, i, cp);
        // The range check comes first because the cast to char drops high bits: U+0141 would
        // otherwise pass as 'A'. A dot is kept except at the start, so "a.b" is unchanged while
        // ".b" becomes ",46,b".
        bool keep = (cp < 0x80 && (is_ascii_letter(static_cast<char>(cp)) || (cp >= '0' && cp <= '9'))) ||
                    cp == U' ' || cp == U'-' || cp == U'_' || (cp == U'.' && start != 0);
        if (keep)
            out += static_cast<char>(cp);
        else {
            out += ',';
            // The number is the decimal code point. An invalid byte was decoded as U+FFFD and so
            // appears as ",65533,"; a comma is itself escaped, as ",44,".
            out += std::to_string(static_cast<std::uint32_t>(cp));
            out += ',';
        }
    }
    return out;
}

Expected<std::filesystem::path> resolve_app_data_folder(AppDataKind kind, std::string_view app_name,
                                                        std::string_view author_name) {
    // An empty name would add no folder level of its own, and the result would be a folder shared
    // with others.
    if (app_name.empty() || author_name.empty()) return Error("Invalid app name or author");
    const sys::KnownFolder id = kind == AppDataKind::Local ? sys::KnownFolder::LocalAppData
                                                           : sys::KnownFolder::ProgramData;
    const KnownFolderLookup& lookup = known_folder_lookup();
    // An empty function means no override, so the system lookup is used.
    std::optional<std::filesystem::path> base = lookup ? lookup(id) : sys::known_folder(id);
    if (!base) return Error("App data directories not supported");
    // Both names are sanitised before joining, so neither can contain a separator or a drive that
    // would replace the base. The path is only composed here; creating it is left to the caller.
    std::string folder = join(sys::path_utf8(*base), sanitize_folder_name(author_name));
    return sys::utf8_path(join(folder, sanitize_folder_name(app_name)));
}

// Texts and paths go through debug_quote, while numbers and flags are written bare. An absent
// provider path shows as None, a present one as Some(...).
std::string format_twain_config(const TwainConfig& c) {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    std::string out = "TwainConfig { ";
    out += "manufacturer: " + log::debug_quote(c.manufacturer);
    out += ", product_family: " + log::debug_quote(c.product_family);
    out += ", product_name: " + log::debug_quote(c.product_name);
    out += ", major_ver: " + std::to_string(c.major_ver);
    out += ", minor_ver: " + std::to_string(c.minor_ver);
    out += ", file_transfer_path: " + quoted(c.file_transfer_path);
    out += ", ds_ready_semaphore_name: " + log::debug_quote(c.ds_ready_semaphore_name);
    out += ", file_ready_semaphore_name: " + log::debug_quote(c.file_ready_semaphore_name);
    out += ", stop_semaphore_name: " + log::debug_quote(c.stop_semaphore_name);
    out += ", external_provider_exe_path: ";
    out += c.external_provider_exe_path ? "Some(" + quoted(*c.external_provider_exe_path) + ")" : "None";
    out += ", empty_transfer_folder_on_start: ";
    out += flag(c.empty_transfer_folder_on_start);
    out += ", show_sdk_window: ";
    out += flag(c.show_sdk_window);
    out += " }";
    return out;
}

Expected<TwainConfig> load_config(const std::filesystem::path& library_folder) {
    const std::filesystem::path config_path = library_folder / sys::utf8_path(kConfigFileName);
    LF_DEBUG(log::kTargetConfig, "Loading TWAIN Data Source config file", {"config_path", config_path});

    TwainFileConfig file;
    // An unreadable or non-UTF-8 file leaves `file` empty, and loading goes on with the defaults.
    // A file that was read but does not parse ends the load with the parser's error.
    if (std::optional<std::string> text = read_utf8_file(config_path)) {
        Expected<TwainFileConfig> parsed = parse_twain_file_config(*text);
        if (!parsed) return parsed.error();
        file = std::move(parsed.value());
    } else {
        // Why it failed is not logged: a missing file is the usual case.
        LF_ERROR(log::kTargetConfig, "Failed to read config file", {"config_path", config_path});
    }

    // The identity texts are the library's own; the file's `identity` is dropped.
    TwainConfig config;

    LF_DEBUG(log::kTargetConfig, "Preparing file transfer path",
             {"file_transfer_path", log::optional_text(file.file_transfer_path)});
    // A missing key behaves as if the file said %UserData%.
    const std::string transfer_text = file.file_transfer_path.value_or(std::string(kUserData));

    // Both are looked up at every start, whatever the transfer text uses.
    Expected<std::filesystem::path> user_data =
        resolve_app_data_folder(AppDataKind::Local, config.product_name, config.manufacturer);
    // A failed lookup ends the load even when the transfer text is an absolute path that needs
    // neither folder.
    if (!user_data) return user_data.error();
    Expected<std::filesystem::path> shared_data =
        resolve_app_data_folder(AppDataKind::Shared, config.product_name, config.manufacturer);
    if (!shared_data) return shared_data.error();

    // Holds pointers to the folders above rather than copies, so they must outlive the loop. No
    // placeholder is a prefix of another, so the order does not affect which one matches.
    const std::pair<std::string_view, const std::filesystem::path*> placeholders[] = {
        {kUserData, &user_data.value()},
        {kSharedData, &shared_data.value()},
        {kDsFolder, &library_folder},
    };
    std::optional<std::filesystem::path> transfer;
    for (const auto& [placeholder, folder] : placeholders) {
        transfer = expand_placeholder(transfer_text, placeholder, *folder);
        if (transfer) break;
    }
    // Any other text is the path as written; a relative one lands below the
    // host process's current folder.
    config.file_transfer_path = transfer ? std::move(*transfer) : sys::utf8_path(transfer_text);

    // The folder must exist once this function succeeds, since initialization may list it right
    // afterwards to clean it.
    if (Status made = sys::create_folder_all(config.file_transfer_path); !made)
        return Error("Failed to create file transfer path: " + made.error().message);

    // From here on only keys present in the file overwrite a value; an absent one keeps the
    // default set in TwainConfig.
    if (file.ds_ready_semaphore_name) config.ds_ready_semaphore_name = *file.ds_ready_semaphore_name;
    if (file.file_ready_semaphore_name) config.file_ready_semaphore_name = *file.file_ready_semaphore_name;
    if (file.stop_semaphore_name) config.stop_semaphore_name = *file.stop_semaphore_name;

    if (file.external_provider_exe_path) {
        const std::string& exe = *file.external_provider_exe_path;
        // Only %DSFolder% is expanded for the provider. Text starting with %UserData% would be
        // kept literally as a path. Whether the program exists is not checked here.
        std::optional<std::filesystem::path> expanded = expand_placeholder(exe, kDsFolder, library_folder);
        config.external_provider_exe_path = expanded ? std::move(*expanded) : sys::utf8_path(exe);
    }

    if (file.major_ver) config.major_ver = *file.major_ver;
    if (file.minor_ver) config.minor_ver = *file.minor_ver;
    if (file.empty_transfer_folder_on_start) config.empty_transfer_folder_on_start = *file.empty_transfer_folder_on_start;
    if (file.show_sdk_window) config.show_sdk_window = *file.show_sdk_window;

    LF_INFO(log::kTargetConfig, "TWAIN Data Source configuration loaded",
            {"cfg", log::Value::raw(format_twain_config(config))});
    return config;
}

}  // namespace lumenfeed::config
