// The library's entry point, around the C runtime's, and the record of what
// the static runtimes linked into the library allocate and never give back.
//
// winpthreads, which libstdc++ and libgcc use for their threads, locks and
// keys, takes a TLS index at the first use of a load, and per thread it
// meets, per condition variable and per contended mutex it creates events,
// semaphores and thread-handle copies. It frees none of them when the
// library is unloaded, so every load-and-free cycle of a host left one TLS
// index and a few handles behind until TlsAlloc failed and winpthreads
// aborted the host. The linker sends the library's calls of the functions
// below through these wrappers (-Wl,--wrap), which note every index and
// handle as the call returns it; TlsFree and CloseHandle strike it off again.
// The library's own code owns each of its handles through an RAII type and
// has closed them before it is freed; what is still noted then was left by
// the runtimes, inside this library, and is never used again. Only that is
// given back: nothing is guessed from the process's tables, where other
// threads allocate at any moment.
//
// Memory is the same: the library's code, its runtimes and codecs allocate
// from msvcrt's heap, which outlives the library, and some of it is never
// freed (winpthreads' thread records and key arrays, libstdc++'s exception
// pool, the never-destroyed data-source instance with its configuration).
// malloc, calloc, realloc and free are wrapped as well; every block that
// the library's code was handed and has not freed is noted, and whatever is
// still noted once the library is being freed belonged to nothing but the
// library's own state, which goes with it.
#include <windows.h>

#include <malloc.h>

#include <cstddef>
#include <cstdint>

#include "log.h"

extern "C" {

// The C runtime's entry point (dllcrt2.o): DllMain, then, at detach, the
// static destructors.
BOOL WINAPI DllMainCRTStartup(HANDLE module, DWORD reason, LPVOID reserved);

// The real imports behind the wrapped ones (the linker's __real_ names).
extern DWORD(WINAPI* real_TlsAlloc)() __asm__("___real__imp__TlsAlloc@0");
extern BOOL(WINAPI* real_TlsFree)(DWORD) __asm__("___real__imp__TlsFree@4");
extern HANDLE(WINAPI* real_CreateEventA)(LPSECURITY_ATTRIBUTES, BOOL, BOOL,
                                         LPCSTR) __asm__("___real__imp__CreateEventA@16");
extern HANDLE(WINAPI* real_CreateSemaphoreA)(LPSECURITY_ATTRIBUTES, LONG, LONG,
                                             LPCSTR) __asm__("___real__imp__CreateSemaphoreA@16");
extern BOOL(WINAPI* real_DuplicateHandle)(HANDLE, HANDLE, HANDLE, LPHANDLE, DWORD, BOOL,
                                          DWORD) __asm__("___real__imp__DuplicateHandle@28");
extern BOOL(WINAPI* real_CloseHandle)(HANDLE) __asm__("___real__imp__CloseHandle@4");
extern void(WINAPI* real_InitializeCriticalSection)(LPCRITICAL_SECTION) __asm__(
    "___real__imp__InitializeCriticalSection@4");
extern void(WINAPI* real_DeleteCriticalSection)(LPCRITICAL_SECTION) __asm__(
    "___real__imp__DeleteCriticalSection@4");

void* real_malloc(std::size_t) __asm__("___real_malloc");
void* real_calloc(std::size_t, std::size_t) __asm__("___real_calloc");
void* real_realloc(void*, std::size_t) __asm__("___real_realloc");
void real_free(void*) __asm__("___real_free");
}

namespace {

// A fixed table: the wrappers run inside the runtimes' own locking and
// start-up (TLS callbacks before any constructor), where nothing may be
// allocated and no runtime lock taken. A value that does not fit is simply
// not noted and stays behind as it always did.
template <class T, std::size_t N>
class Noted {
public:
    void add(T value) {
        AcquireSRWLockExclusive(&lock_);
        std::size_t i = end_;
        for (std::size_t j = end_; j-- > 0;) {
            if (slots_[j] == value) {  // noted already: never given back twice
                i = N;
                break;
            }
            if (slots_[j] == T{}) i = j;
        }
        if (i < N) {
            slots_[i] = value;
            if (i == end_) ++end_;
        }
        ReleaseSRWLockExclusive(&lock_);
    }
    void remove(T value) {
        AcquireSRWLockExclusive(&lock_);
        for (std::size_t i = 0; i < end_; ++i)
            if (slots_[i] == value) {
                slots_[i] = T{};
                break;
            }
        ReleaseSRWLockExclusive(&lock_);
    }
    // Hands every noted value to fn and forgets it.
    template <class Fn>
    void drain(Fn fn) {
        AcquireSRWLockExclusive(&lock_);
        for (std::size_t i = 0; i < end_; ++i)
            if (slots_[i] != T{}) {
                fn(slots_[i]);
                slots_[i] = T{};
            }
        end_ = 0;
        ReleaseSRWLockExclusive(&lock_);
    }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
    T slots_[N] = {};
    std::size_t end_ = 0;  // no slot at or past it was ever used
};

// TLS indices are noted plus one, so that index 0 is not the empty slot.
constinit Noted<DWORD, 64> g_tls_indices;
constinit Noted<HANDLE, 4096> g_handles;
// A critical section holds memory of the system's (its debug record, on the
// process heap) until it is deleted.
constinit Noted<LPCRITICAL_SECTION, 1024> g_critical_sections;

// The blocks the library holds on msvcrt's heap: an open-addressed set of
// addresses in pages of its own (VirtualAlloc), so that noting never
// allocates from the heap it watches and its own storage goes at the end too.
class NotedBlocks {
public:
    void add(void* block) {
        AcquireSRWLockExclusive(&lock_);
        if ((used_ + 1) * 2 > capacity_) grow();
        if ((used_ + 1) * 2 <= capacity_) {
            // Into the first removed slot on the way, unless already noted.
            std::size_t i = slot_of(block), free_slot = capacity_;
            for (; slots_[i] != kEmpty && slots_[i] != key(block); i = (i + 1) & (capacity_ - 1))
                if (slots_[i] == kGone && free_slot == capacity_) free_slot = i;
            if (slots_[i] == kEmpty) {
                if (free_slot == capacity_) {
                    free_slot = i;
                    ++used_;
                }
                slots_[free_slot] = key(block);
                ++count_;
            }
        }
        ReleaseSRWLockExclusive(&lock_);
    }
    // True when the block was noted.
    bool remove(void* block) {
        AcquireSRWLockExclusive(&lock_);
        bool found = false;
        if (capacity_ != 0) {
            for (std::size_t i = slot_of(block); slots_[i] != kEmpty; i = (i + 1) & (capacity_ - 1))
                if (slots_[i] == key(block)) {
                    slots_[i] = kGone;
                    --count_;
                    found = true;
                    break;
                }
        }
        ReleaseSRWLockExclusive(&lock_);
        return found;
    }
    // True when the address lies inside a block still noted.
    bool holds(const void* address) {
        AcquireSRWLockExclusive(&lock_);
        bool inside = false;
        const auto at = reinterpret_cast<std::uintptr_t>(address);
        for (std::size_t i = 0; i < capacity_ && !inside; ++i)
            if (slots_[i] != kEmpty && slots_[i] != kGone)
                inside = at >= slots_[i] && at < slots_[i] + _msize(reinterpret_cast<void*>(slots_[i]));
        ReleaseSRWLockExclusive(&lock_);
        return inside;
    }
    // Hands every noted block to fn and gives the set's own pages back.
    template <class Fn>
    void drain(Fn fn) {
        AcquireSRWLockExclusive(&lock_);
        for (std::size_t i = 0; i < capacity_; ++i)
            if (slots_[i] != kEmpty && slots_[i] != kGone) fn(reinterpret_cast<void*>(slots_[i]));
        if (slots_) VirtualFree(slots_, 0, MEM_RELEASE);
        slots_ = nullptr;
        capacity_ = used_ = count_ = 0;
        ReleaseSRWLockExclusive(&lock_);
    }

private:
    static constexpr std::uintptr_t kEmpty = 0, kGone = 1;
    static std::uintptr_t key(void* block) { return reinterpret_cast<std::uintptr_t>(block); }
    std::size_t slot_of(void* block) const {
        auto k = static_cast<std::uint32_t>(key(block) >> 3);
        k ^= k >> 16;
        k *= 0x7feb352du;
        k ^= k >> 15;
        k *= 0x846ca68bu;
        k ^= k >> 16;
        return k & (capacity_ - 1);
    }
    // Twice the room for the live blocks, without the removed ones' marks.
    // When the pages cannot be had the set stays as it is: a block that
    // does not fit is simply not noted.
    void grow() {
        std::size_t capacity = capacity_ ? capacity_ : 2048;
        while ((count_ + 1) * 4 > capacity) capacity *= 2;
        auto* slots = static_cast<std::uintptr_t*>(
            VirtualAlloc(nullptr, capacity * sizeof(std::uintptr_t), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (!slots) return;
        std::size_t old_capacity = capacity_;
        std::uintptr_t* old = slots_;
        slots_ = slots;
        capacity_ = capacity;
        used_ = 0;
        for (std::size_t i = 0; i < old_capacity; ++i)
            if (old[i] != kEmpty && old[i] != kGone) {
                std::size_t j = slot_of(reinterpret_cast<void*>(old[i]));
                while (slots_[j] != kEmpty) j = (j + 1) & (capacity_ - 1);
                slots_[j] = old[i];
                ++used_;
            }
        if (old) VirtualFree(old, 0, MEM_RELEASE);
    }

    SRWLOCK lock_ = SRWLOCK_INIT;
    std::uintptr_t* slots_ = nullptr;
    std::size_t capacity_ = 0;  // a power of two, or 0
    std::size_t used_ = 0;      // slots not empty, removed ones included
    std::size_t count_ = 0;     // blocks noted
};

constinit NotedBlocks g_blocks;

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

bool is_this_process(HANDLE process) {
    return process == GetCurrentProcess() || GetProcessId(process) == GetCurrentProcessId();
}

DWORD WINAPI noting_TlsAlloc() {
    DWORD index = real_TlsAlloc();
    if (index != TLS_OUT_OF_INDEXES) g_tls_indices.add(index + 1);
    return index;
}

BOOL WINAPI noting_TlsFree(DWORD index) {
    g_tls_indices.remove(index + 1);
    return real_TlsFree(index);
}

HANDLE WINAPI noting_CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual, BOOL initial, LPCSTR name) {
    HANDLE h = real_CreateEventA(security, manual, initial, name);
    if (usable(h)) g_handles.add(h);
    return h;
}

HANDLE WINAPI noting_CreateSemaphoreA(LPSECURITY_ATTRIBUTES security, LONG initial, LONG maximum, LPCSTR name) {
    HANDLE h = real_CreateSemaphoreA(security, initial, maximum, name);
    if (usable(h)) g_handles.add(h);
    return h;
}

BOOL WINAPI noting_DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, LPHANDLE target,
                                   DWORD access, BOOL inherit, DWORD options) {
    // The source is closed even when the copy fails.
    if ((options & DUPLICATE_CLOSE_SOURCE) && is_this_process(source_process)) g_handles.remove(source);
    BOOL done = real_DuplicateHandle(source_process, source, target_process, target, access, inherit, options);
    // Only a copy into this process is ours to close.
    if (done && target && usable(*target) && is_this_process(target_process)) g_handles.add(*target);
    return done;
}

BOOL WINAPI noting_CloseHandle(HANDLE h) {
    g_handles.remove(h);
    return real_CloseHandle(h);
}

void WINAPI noting_InitializeCriticalSection(LPCRITICAL_SECTION section) {
    real_InitializeCriticalSection(section);
    g_critical_sections.add(section);
}

void WINAPI noting_DeleteCriticalSection(LPCRITICAL_SECTION section) {
    g_critical_sections.remove(section);
    real_DeleteCriticalSection(section);
}

void* noting_malloc(std::size_t size) {
    void* block = real_malloc(size);
    if (block) g_blocks.add(block);
    return block;
}

void* noting_calloc(std::size_t count, std::size_t size) {
    void* block = real_calloc(count, size);
    if (block) g_blocks.add(block);
    return block;
}

// Struck off before the call, while no other thread can be handed the same
// address; noted again when the block stays.
void* noting_realloc(void* block, std::size_t size) {
    bool noted = block && g_blocks.remove(block);
    void* moved = real_realloc(block, size);
    if (moved)
        g_blocks.add(moved);
    else if (noted && size != 0)  // failed: the old block is still there
        g_blocks.add(block);
    return moved;
}

void noting_free(void* block) {
    if (block) g_blocks.remove(block);
    real_free(block);
}

// The library is being freed and no code of it runs any more: give back
// what the runtimes left.
// The library's own image, where static critical sections live.
bool in_this_image(const void* address) {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&in_this_image), &module);
    if (!module) return false;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const std::uint8_t*>(module) + dos->e_lfanew);
    const auto base = reinterpret_cast<std::uintptr_t>(module), at = reinterpret_cast<std::uintptr_t>(address);
    return at >= base && at < base + nt->OptionalHeader.SizeOfImage;
}

void release_runtime_leftovers() {
    // Sections first: some live inside the blocks. Only a section whose
    // memory is still ours is deleted; one inside a block freed without its
    // deletion is memory the heap may have handed to the host since. The
    // handles noted were all made by the library's code, whose own closes go
    // through the wrapper: none of them can have been handed on.
    g_critical_sections.drain([](LPCRITICAL_SECTION section) {
        if (in_this_image(section) || g_blocks.holds(section)) real_DeleteCriticalSection(section);
    });
    g_blocks.drain([](void* block) { real_free(block); });
    g_handles.drain([](HANDLE h) { real_CloseHandle(h); });
    g_tls_indices.drain([](DWORD noted) { real_TlsFree(noted - 1); });
}

// A FreeLibrary reaches the library twice: through its TLS callbacks
// (winpthreads' own among them) and through its entry point, whose C runtime
// runs the static destructors. Wine calls the callbacks first; the order is
// not promised, so the clean-up runs in whichever of the two comes second,
// when both have done their work. At process exit (reserved not null) other
// threads were stopped wherever they were and the system reclaims
// everything: nothing is touched then.
LONG g_detach_steps = 0;

void detach_step(DWORD reason, LPVOID reserved) {
    if (reason != DLL_PROCESS_DETACH || reserved != nullptr) return;
    if (InterlockedIncrement(&g_detach_steps) != 2) return;
    lumenfeed::log::close_for_unload();
    release_runtime_leftovers();
}

void NTAPI last_tls_callback(PVOID, DWORD reason, PVOID reserved) { detach_step(reason, reserved); }

}  // namespace

extern "C" {

// What the linker puts in place of the imports (the __wrap_ names).
DWORD(WINAPI* wrap_TlsAlloc)() __asm__("___wrap__imp__TlsAlloc@0") = noting_TlsAlloc;
BOOL(WINAPI* wrap_TlsFree)(DWORD) __asm__("___wrap__imp__TlsFree@4") = noting_TlsFree;
HANDLE(WINAPI* wrap_CreateEventA)(LPSECURITY_ATTRIBUTES, BOOL, BOOL,
                                  LPCSTR) __asm__("___wrap__imp__CreateEventA@16") = noting_CreateEventA;
HANDLE(WINAPI* wrap_CreateSemaphoreA)(LPSECURITY_ATTRIBUTES, LONG, LONG,
                                      LPCSTR) __asm__("___wrap__imp__CreateSemaphoreA@16") = noting_CreateSemaphoreA;
BOOL(WINAPI* wrap_DuplicateHandle)(HANDLE, HANDLE, HANDLE, LPHANDLE, DWORD, BOOL,
                                   DWORD) __asm__("___wrap__imp__DuplicateHandle@28") = noting_DuplicateHandle;
BOOL(WINAPI* wrap_CloseHandle)(HANDLE) __asm__("___wrap__imp__CloseHandle@4") = noting_CloseHandle;

void(WINAPI* wrap_InitializeCriticalSection)(LPCRITICAL_SECTION) __asm__(
    "___wrap__imp__InitializeCriticalSection@4") = noting_InitializeCriticalSection;
void(WINAPI* wrap_DeleteCriticalSection)(LPCRITICAL_SECTION) __asm__(
    "___wrap__imp__DeleteCriticalSection@4") = noting_DeleteCriticalSection;
void* wrap_malloc(std::size_t size) __asm__("___wrap_malloc");
void* wrap_malloc(std::size_t size) { return noting_malloc(size); }
void* wrap_calloc(std::size_t count, std::size_t size) __asm__("___wrap_calloc");
void* wrap_calloc(std::size_t count, std::size_t size) { return noting_calloc(count, size); }
void* wrap_realloc(void* block, std::size_t size) __asm__("___wrap_realloc");
void* wrap_realloc(void* block, std::size_t size) { return noting_realloc(block, size); }
void wrap_free(void* block) __asm__("___wrap_free");
void wrap_free(void* block) { noting_free(block); }

// Last in the TLS callback array (.CRT$XLA to .CRT$XLZ, sorted by name;
// winpthreads' is .CRT$XLF).
__attribute__((section(".CRT$XLY"), used)) PIMAGE_TLS_CALLBACK lumenfeed_last_tls_callback = last_tls_callback;

// The library's entry point (-e). DLL_PROCESS_DETACH reaches DllMain before
// the static destructors, which still run our code and may log; only when
// the C runtime's entry has returned is nothing of ours left to run there.
BOOL WINAPI lumenfeed_dll_entry(HANDLE module, DWORD reason, LPVOID reserved) {
    BOOL result = DllMainCRTStartup(module, reason, reserved);
    detach_step(reason, reserved);
    return result;
}

}  // extern "C"
