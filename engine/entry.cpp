// The engine entry: serialises triplets, keeps one SimpleDs per application,
// answers what needs no open source and binds the Data Source Manager.
#include "engine.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "platform.h"
#include "services.h"
#include "simple_ds.h"

namespace engine {

namespace {

using SourcePtr = std::shared_ptr<SimpleDs>;

// Members are built in this order at load and torn down in the reverse of the
// unload clean-up's order below.
struct Statics {
    std::vector<std::uint8_t> currentImage;
    std::vector<SourcePtr> openSources;  // guarded by engineMutex
    platform::ManagerLibrary dsmLibrary;  // guarded by engineMutex
    // Instances removed by a triplet nested inside a notification: the
    // notifying instance may still be on the stack, so they are destroyed at
    // the next top-level triplet instead.
    std::vector<SourcePtr> removed;  // guarded by engineMutex

    ~Statics() {
        removed.clear();
        dsmLibrary.reset();
        for (auto& source : openSources) source.reset();  // in list order, no notification
        openSources.clear();
        currentImage = {};
    }
};

Statics& statics() {
    static Statics s;
    return s;
}

TW_IDENTITY builtIdentity;

void buildDefaultIdentity() {
    LibIdentityInfo info = rs_get_lib_identity_info();
    TW_IDENTITY id;
    std::memset(&id, 0, sizeof id);
    id.Id = 0;
    id.Version.MajorNum = static_cast<TW_UINT16>(info.major_ver & 0xFFFF);
    id.Version.MinorNum = static_cast<TW_UINT16>(info.minor_ver & 0xFFFF);
    id.Version.Language = TWLG_ENGLISH;
    id.Version.Country = TWCY_USA;
    id.ProtocolMajor = 2;
    id.ProtocolMinor = 3;
    id.SupportedGroups = DF_DS2 | DG_CONTROL | DG_IMAGE;
    auto copy = [](char (&field)[34], const std::string& text) {
        // Up to the first NUL or 33 bytes, then a NUL; the rest stays zero.
        std::size_t n = std::min<std::size_t>(std::strlen(text.c_str()), 33);
        std::memcpy(field, text.data(), n);
        field[n] = '\0';
    };
    copy(id.Manufacturer, info.manufacturer);
    copy(id.ProductFamily, info.product_family);
    copy(id.ProductName, info.product_name);
    builtIdentity = id;
}

Twpp::Result result(TW_UINT16 cc, TW_UINT16 rc) { return Twpp::Result{TW_STATUS{cc, 0}, rc}; }

Twpp::Result instanceCall(const SourcePtr& source, bool createdHere, TW_IDENTITY* pOrigin, TW_UINT32 DG,
                          TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData) {
    Statics& s = statics();
    // Keeps the instance alive until this triplet returns, even when a nested
    // triplet from inside a notification removes it from the list.
    SourcePtr keep = source;
    bool closing = DG == DG_CONTROL && DAT == DAT_IDENTITY;

    Twpp::Result answer;
    bool reached = false;
    if (!dsmEntry) {
        if (!s.dsmLibrary) s.dsmLibrary = platform::ManagerLibrary::load();
        dsmEntry = s.dsmLibrary.entry();
    }
    if (!dsmEntry) {
        answer = result(TWCC_BUMMER, TWRC_FAILURE);
    } else {
        answer = keep->call(pOrigin, DG, DAT, MSG, pData);
        keep->setLastStatus(answer.status);
        reached = true;
    }

    bool remove = closing && ((reached && MSG == MSG_CLOSEDS && answer.rc == TWRC_SUCCESS) ||
                              (createdHere && MSG == MSG_OPENDS && answer.rc != TWRC_SUCCESS));
    if (remove) {
        auto it = std::find(s.openSources.begin(), s.openSources.end(), keep);
        if (it != s.openSources.end()) {
            s.removed.push_back(*it);
            s.openSources.erase(it);
        }
        if (s.openSources.empty()) {
            dsmEntry = nullptr;
            s.dsmLibrary.reset();
        }
    }
    return answer;
}

Twpp::Result staticCall(TW_IDENTITY* pOrigin, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData) {
    if (DG != DG_CONTROL) return result(TWCC_SEQERROR, TWRC_FAILURE);
    switch (DAT) {
    case DAT_IDENTITY:
        switch (MSG) {
        case MSG_GET: {
            if (!pData) return result(TWCC_BADVALUE, TWRC_FAILURE);
            auto* identity = static_cast<TW_IDENTITY*>(pData);
            TW_UINT32 id = identity->Id;
            *identity = defaultIdentity();
            identity->Id = id;
            return result(TWCC_SUCCESS, TWRC_SUCCESS);
        }
        case MSG_OPENDS: {
            Statics& s = statics();
            s.openSources.push_back(std::make_shared<SimpleDs>());
            SourcePtr created = s.openSources.back();
            return instanceCall(created, true, pOrigin, DG, DAT, MSG, pData);
        }
        case MSG_CLOSEDS:
            return result(TWCC_SUCCESS, TWRC_SUCCESS);
        default:
            return result(TWCC_BADPROTOCOL, TWRC_FAILURE);
        }
    case DAT_STATUS:
        if (MSG != MSG_GET) return result(TWCC_BADPROTOCOL, TWRC_FAILURE);
        if (!pData) return result(TWCC_BADVALUE, TWRC_FAILURE);
        *static_cast<TW_STATUS*>(pData) = staticStatus;
        return result(TWCC_SUCCESS, TWRC_SUCCESS);
    case DAT_ENTRYPOINT: {
        if (MSG != MSG_SET) return result(TWCC_BADPROTOCOL, TWRC_FAILURE);
        if (!pData) return result(TWCC_BADVALUE, TWRC_FAILURE);
        const auto* entry = static_cast<const TW_ENTRYPOINT*>(pData);
        dsmEntry = entry->DSM_Entry;
        memoryFunctions() = managerMemoryFunctions(entry->DSM_MemAllocate, entry->DSM_MemFree, entry->DSM_MemLock,
                                                   entry->DSM_MemUnlock);
        return result(TWCC_SUCCESS, TWRC_SUCCESS);
    }
    default:
        return result(TWCC_BADPROTOCOL, TWRC_FAILURE);
    }
}

}  // namespace

void EngineMutex::entered() {
    if (++depth_ == 1) owner_.store(platform::currentThreadId());
}

bool EngineMutex::heldByCaller() const { return owner_.load() == platform::currentThreadId(); }

EngineMutex& engineMutex() {
    static EngineMutex mutex;
    return mutex;
}

DSMENTRYPROC dsmEntry = nullptr;
TW_STATUS staticStatus{TWCC_BUMMER, 0};

std::vector<std::uint8_t>& currentImage() { return statics().currentImage; }

const TW_IDENTITY& defaultIdentity() {
    platform::runIdentityInitOnce(buildDefaultIdentity);
    return builtIdentity;
}

bool anyOpenSourceInStates5to7() {
    for (const auto& source : statics().openSources) {
        TW_UINT16 state = source->currentState();
        if (state >= 5 && state <= 7) return true;
    }
    return false;
}

std::size_t openSourceCount() { return statics().openSources.size(); }

std::vector<std::pair<TW_UINT32, TW_UINT16>> openSourceStates() {
    std::vector<std::pair<TW_UINT32, TW_UINT16>> states;
    for (const auto& source : statics().openSources)
        states.emplace_back(source->applicationIdentity().Id, source->currentState());
    return states;
}

}  // namespace engine

TW_UINT16 sourceEntry(TW_IDENTITY* pOrigin, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData) {
    using namespace engine;
    std::lock_guard lock(engineMutex());
    TW_UINT16 rc = TWRC_FAILURE;
    try {
        std::shared_ptr<SimpleDs> found;
        if (pOrigin) {
            for (const auto& source : statics().openSources) {
                if (source->applicationIdentity().Id == pOrigin->Id) {
                    found = source;
                    break;
                }
            }
        }
        Twpp::Result answer = found ? instanceCall(found, false, pOrigin, DG, DAT, MSG, pData)
                                    : staticCall(pOrigin, DG, DAT, MSG, pData);
        staticStatus = answer.status;
        rc = answer.rc;
    } catch (const std::bad_alloc&) {
        staticStatus = TW_STATUS{TWCC_LOWMEMORY, 0};
    } catch (...) {
        staticStatus = TW_STATUS{TWCC_BUMMER, 0};
    }
    // Not nested in another triplet or a notification: no instance is on
    // this stack any more, so what was removed can go now.
    if (engineMutex().depth() == 1) statics().removed.clear();
    return rc;
}
