#include <string>

#include "log.h"
#include "services.h"

// The engine's texts go into the log verbatim: a line feed inside one keeps
// the record going on the next line of the file.
void rs_host_log(std::string_view text) {
    if (!lumenfeed::log::enabled(lumenfeed::log::Level::Info)) return;
    std::string message = "host: ";
    message += text;
    LF_INFO(lumenfeed::log::kTargetLib, message);
}
