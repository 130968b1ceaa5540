/*
 * Finds the build's folders through environment variables and gives tests scratch folders and
 * whole-file reads and writes. The folder functions share one lookup, which throws when a variable
 * is missing and turns Unix paths into Wine paths on Windows. File access is binary, so line ends
 * and bytes pass through unchanged, and reading a file that cannot be opened yields an empty
 * result.
 */
#include "test_env.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testenv {

namespace {

std::filesystem::path from_env(const char* name) {
    const char* value = std::getenv(name);
    // An empty value counts as missing, since it would otherwise become a path relative to the
    // current folder.
    if (!value || !*value) throw std::runtime_error(std::string("environment variable not set: ") + name);
    std::string text = value;
#ifdef _WIN32
    // ctest passes Unix paths; Wine maps / to the Z: drive.
    if (!text.empty() && text[0] == '/') {
        // /home/x/out becomes Z:\home\x\out; a path that already starts with a drive letter is
        // left as it is.
        for (char& c : text)
            if (c == '/') c = '\\';
        text = "Z:" + text;
    }
#endif
    return std::filesystem::path(text);
}

}  // namespace

std::filesystem::path out_dir() { return from_env("LUMENFEED_OUT_DIR"); }
std::filesystem::path source_dir() { return from_env("LUMENFEED_SOURCE_DIR"); }
std::filesystem::path binary_dir() { return from_env("LUMENFEED_BINARY_DIR"); }

std::filesystem::path artifacts_dir() {
    auto dir = source_dir() / "build" / "artifacts";
    std::filesystem::create_directories(dir);
    return dir;
}

TempDir::TempDir(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        // The random part separates processes and the counter separates folders within one
        // process.
        auto candidate = base / (prefix + "-" + std::to_string(rd()) + "-" + std::to_string(counter++));
        // Returns false if the name already exists, and the loop then tries another. The folder
        // kept is therefore one created here, and empty.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            break;
        }
    }
}

TempDir::~TempDir() {
    // The error_code form does not throw on a file system error; an exception leaving a destructor
    // would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<unsigned char> read_bytes(const std::filesystem::path& path) {
    std::string s = read_file(path);
    return {s.begin(), s.end()};
}

int count(const std::string& text, const std::string& needle) {
    int n = 0;
    // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

void write_bytes(const std::filesystem::path& path, const std::vector<unsigned char>& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

}  // namespace testenv
