// Small helpers shared by the tests: where the build put things, fresh
// folders, whole-file reads.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testenv {

// build/out as a path this process can open (Z:\... under Wine).
std::filesystem::path out_dir();
std::filesystem::path source_dir();
std::filesystem::path binary_dir();
// build/artifacts: files a person may look at after a run.
std::filesystem::path artifacts_dir();

// A new empty folder under the system temp folder, removed by the destructor.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "lf");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
std::vector<unsigned char> read_bytes(const std::filesystem::path& path);
// How often needle occurs in text (e.g. a log line).
int count(const std::string& text, const std::string& needle);

void write_file(const std::filesystem::path& path, const std::string& content);
void write_bytes(const std::filesystem::path& path, const std::vector<unsigned char>& content);

}  // namespace testenv
