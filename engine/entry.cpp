#include "engine.h"

namespace engine {

std::recursive_mutex& engineMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

DSMENTRYPROC dsmEntry = nullptr;
TW_STATUS staticStatus{TWCC_BUMMER, 0};

std::vector<std::uint8_t>& currentImage() {
    static std::vector<std::uint8_t> image;
    return image;
}

}  // namespace engine

TW_UINT16 sourceEntry(TW_IDENTITY*, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF) { return TWRC_FAILURE; }

namespace engine {
const TW_IDENTITY& defaultIdentity() {
    static TW_IDENTITY id{};
    return id;
}
bool anyOpenSourceInStates5to7() { return false; }
std::size_t openSourceCount() { return 0; }
}  // namespace engine
