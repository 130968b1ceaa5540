// Installs the file logger into a fresh folder for one test and reads back
// what was written. The logger is process-wide: one capture at a time.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "log.h"
#include "test_env.h"

namespace testenv {

class ProviderLogCapture {
public:
    ProviderLogCapture() : dir_("lflog") {
        lumenfeed::log::uninstall_logger_for_tests();
        lumenfeed::log::LoggerSettings settings;
        settings.folder = dir_.path();
        settings.basename = "capture";
        auto handle = lumenfeed::log::setup_logger(settings);
        EXPECT_TRUE(handle.has_value()) << (handle ? "" : handle.error().message);
        if (handle) handle_ = std::move(handle.value());
    }
    ~ProviderLogCapture() { lumenfeed::log::uninstall_logger_for_tests(); }
    ProviderLogCapture(const ProviderLogCapture&) = delete;
    ProviderLogCapture& operator=(const ProviderLogCapture&) = delete;

    // Everything logged so far.
    std::string text() {
        lumenfeed::log::flush();
        return read_file(dir_.path() / "capture_rCURRENT.log");
    }

    bool contains(const std::string& fragment) { return text().find(fragment) != std::string::npos; }

private:
    TempDir dir_;
    lumenfeed::log::LoggerHandle handle_;
};

}  // namespace testenv
