// The messages of the DS main thread's inbox.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumenfeed {

enum class Command : std::uint8_t {
    Scan = 0,
    Cancel = 1,
    ScanWindowClosed = 2,
    Close = 3,
};

// The name a command is logged by ("Scan", "Cancel", ...).
std::string_view command_name(Command command);

}  // namespace lumenfeed
