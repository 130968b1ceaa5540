// The answer of every dispatcher and handler: the status the application can
// read back with DAT_STATUS, and the return code DS_Entry hands it.
#pragma once

#include "twain.h"

namespace Twpp {

struct Result {
    TW_STATUS status;
    TW_UINT16 rc;

    friend constexpr bool operator==(const Result& a, const Result& b) {
        return a.status.ConditionCode == b.status.ConditionCode && a.status.Data == b.status.Data && a.rc == b.rc;
    }
};

// Data is 0 in every answer this source gives, so the helpers take the
// condition code only.
constexpr Result result(TW_UINT16 rc, TW_UINT16 cc) { return Result{{cc, 0}, rc}; }
constexpr Result success() { return result(TWRC_SUCCESS, TWCC_SUCCESS); }
constexpr Result failure(TW_UINT16 cc) { return result(TWRC_FAILURE, cc); }
constexpr Result checkStatus(TW_UINT16 cc) { return result(TWRC_CHECKSTATUS, cc); }
constexpr Result xferDone() { return result(TWRC_XFERDONE, TWCC_SUCCESS); }
constexpr Result notDsEvent() { return result(TWRC_NOTDSEVENT, TWCC_SUCCESS); }

constexpr Result badProtocol() { return failure(TWCC_BADPROTOCOL); }
constexpr Result seqError() { return failure(TWCC_SEQERROR); }
constexpr Result badValue() { return failure(TWCC_BADVALUE); }
constexpr Result bummer() { return failure(TWCC_BUMMER); }
constexpr Result lowMemory() { return failure(TWCC_LOWMEMORY); }
constexpr Result operationError() { return failure(TWCC_OPERATIONERROR); }
constexpr Result capUnsupported() { return failure(TWCC_CAPUNSUPPORTED); }
constexpr Result capBadOperation() { return failure(TWCC_CAPBADOPERATION); }

}  // namespace Twpp
