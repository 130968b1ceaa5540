#include "twpp/types.h"

namespace Twpp {

// All in single precision, as TWAIN's own rule: callers pass the float
// quotient (212.0f / 85.0f gives Frac 32383, where the exact quotient would
// round to 32382), and nothing here may widen it.
Fix32 toFix32(float value) {
    const float scaled = value * 65536.0f;
    const float rounded = value < 0.0f ? scaled - 0.5f : scaled + 0.5f;
    // Decided in floating point before converting: a value beyond TW_INT32
    // would be an undefined conversion and raise the invalid-operation flag,
    // which a host with unmasked exceptions turns into a crash. 2^31 is the
    // first float out of range; every float below -2^31 is too.
    if (rounded >= 2147483648.0f) return Fix32{32767, 65535};
    if (rounded < -2147483648.0f) return Fix32{-32768, 0};
    if (rounded != rounded) return Fix32{0, 0};  // NaN has no nearest Fix32
    const TW_INT32 fixed = static_cast<TW_INT32>(rounded);
    return Fix32{static_cast<TW_INT16>(fixed >> 16), static_cast<TW_UINT16>(fixed & 0xFFFF)};
}

}  // namespace Twpp
