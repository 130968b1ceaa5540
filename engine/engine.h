// Process-wide state of the TWAIN engine and its entry. Everything here is
// read and written with engineMutex held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "twain.h"

namespace engine {

// Serialises every triplet and every notification. Re-entrant: enabling
// without user interface notifies from inside a triplet, and a host may call
// DS_Entry again from inside a notification on the same thread.
class EngineMutex {
public:
    void lock() {
        mutex_.lock();
        entered();
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        entered();
        return true;
    }
    void unlock() {
        if (--depth_ == 0) owner_.store(0);
        mutex_.unlock();
    }
    // How often the calling thread holds it; meaningful only to the holder.
    int depth() const { return depth_; }
    // Whether the calling thread holds it (inside a triplet or a
    // notification of ours), for any thread to ask.
    bool heldByCaller() const;

private:
    void entered();

    std::recursive_mutex mutex_;
    int depth_ = 0;                        // guarded by mutex_
    std::atomic<unsigned long> owner_{0};  // the holder's thread id, 0 when free
};

EngineMutex& engineMutex();

// The manager entry used for notifications; null until bound.
extern DSMENTRYPROC dsmEntry;  // guarded by engineMutex

// The picture that image information, layout and transfers read: one whole
// BMP file. Shared by every open source.
std::vector<std::uint8_t>& currentImage();  // guarded by engineMutex

// Status of the last triplet through the engine entry, whoever sent it.
extern TW_STATUS staticStatus;  // guarded by engineMutex

// The source identity answered to applications without an open source,
// built once per load from rs_get_lib_identity_info.
const TW_IDENTITY& defaultIdentity();

// True when any open source (of any application) is enabled or transferring;
// MSG_ENABLEDS is refused then.
bool anyOpenSourceInStates5to7();

std::size_t openSourceCount();
// The application Id and TWAIN state of each open source, in list order; for
// tests and the triplet fuzz target.
std::vector<std::pair<TW_UINT32, TW_UINT16>> openSourceStates();

}  // namespace engine

// The engine entry; DS_Entry's only way in. Nothing thrown inside leaves it.
TW_UINT16 sourceEntry(TW_IDENTITY* pOrigin, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData);
