#include "command.h"

namespace lumenfeed {

std::string_view command_name(Command command) {
    switch (command) {
        case Command::Scan: return "Scan";
        case Command::Cancel: return "Cancel";
        case Command::ScanWindowClosed: return "ScanWindowClosed";
        case Command::Close: return "Close";
    }
    // Only a value forged by a cast gets here.
    return "Unknown";
}

}  // namespace lumenfeed
