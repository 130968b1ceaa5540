#include "transfer_image.h"

#include <array>
#include <string_view>
#include <system_error>

#include "default_image.h"
#include "image_codec.h"
#include "image_file.h"
#include "log.h"

namespace lumenfeed {

namespace {

// Tried in this order; the first that decodes wins.
constexpr std::array<std::string_view, 4> kCandidateNames = {"image.bmp", "image.jpg", "image.jpeg", "image.png"};

ImageBytes built_in_picture() {
    // A plain copy: the fallback adds no log line of its own.
    const auto bmp = default_image_bmp();
    return ImageBytes(bmp.begin(), bmp.end());
}

bool is_regular_file_at(const std::filesystem::path& path) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    return !ec && status.type() == std::filesystem::file_type::regular;
}

// The candidate as BMP image bytes; nothing when it cannot be opened or
// decoded, which is not logged.
std::optional<ImageBytes> read_candidate(const std::filesystem::path& path) {
    auto format = image::format_for_path(path);
    if (!format) return std::nullopt;
    auto file = image::FileSource::open(path);
    if (!file) return std::nullopt;
    auto bmp = image::decode_to_bmp(*format, file.value());
    if (!bmp) return std::nullopt;
    return std::move(bmp.value());
}

}  // namespace

ImageBytes DataSource::read_transfer_image() const {
    const std::filesystem::path& base = config.file_transfer_path;
    LF_DEBUG(log::kTargetDataSource, "Reading image from transfer folder", {"base", base});
    for (std::string_view name : kCandidateNames) {
        std::filesystem::path full_path = base / std::filesystem::path(name);
        if (!is_regular_file_at(full_path)) continue;
        LF_DEBUG(log::kTargetDataSource, "Found image file", {"full_path", full_path});
        if (auto bmp = read_candidate(full_path)) return std::move(*bmp);
    }
    return built_in_picture();
}

ImageBytes read_image_with(DataSourceCell* cell) {
    if (!cell) {
        LF_ERROR(log::kTargetLib, "Data source instance is not initialized");
        return built_in_picture();
    }
    auto guard = cell->lock();  // an unusable lock is released inside lock()
    if (!guard) {
        LF_ERROR(log::kTargetLib, "Failed to lock data source mutex");
        return built_in_picture();
    }
    return guard.value()->read_transfer_image();
}

}  // namespace lumenfeed

ImageBytes rs_read_image() {
    LF_DEBUG(lumenfeed::log::kTargetLib, "rs_read_image called");
    return lumenfeed::read_image_with(lumenfeed::data_source());
}
