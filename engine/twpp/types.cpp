#include "twpp/types.h"

namespace Twpp {

// All in single precision, as TWAIN's own rule: callers pass the float
// quotient (212.0f / 85.0f gives Frac 32383, where the exact quotient would
// round to 32382), and nothing here may widen it.
Fix32 toFix32(float value) {
    const float scaled = value * 65536.0f;
    const float rounded = value < 0.0f ? scaled - 0.5f : scaled + 0.5f;
    const TW_INT32 fixed = static_cast<TW_INT32>(rounded);
    return Fix32{static_cast<TW_INT16>(fixed >> 16), static_cast<TW_UINT16>(fixed & 0xFFFF)};
}

}  // namespace Twpp
