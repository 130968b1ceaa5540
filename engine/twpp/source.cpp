#include "twpp/source.h"

namespace Twpp {

TW_IDENTITY defaultIdentityRecord() noexcept {
    TW_IDENTITY id;
    std::memset(&id, 0, sizeof id);
    id.Version.Language = TWLG_ENGLISH;
    id.Version.Country = TWCY_UNITEDKINGDOM;
    id.ProtocolMajor = 2;
    id.ProtocolMinor = 3;
    id.SupportedGroups = DF_DS2 | DG_CONTROL;
    return id;
}

AppContainerScope::AppContainerScope(TW_UINT16 dat, TW_MEMREF data) noexcept : previous_(appContainer) {
    // Only these two carry a handle the application keeps; the group plays
    // no part.
    if (data == nullptr) return;
    if (dat == DAT_CAPABILITY) appContainer = static_cast<TW_CAPABILITY*>(data)->hContainer;
    else if (dat == DAT_IMAGENATIVEXFER) appContainer = *static_cast<TW_HANDLE*>(data);
}

}  // namespace Twpp
