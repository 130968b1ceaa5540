// Counts of the process's handles, threads, TLS indices and heap memory for
// the test host.
#include <windows.h>
#include <tlhelp32.h>
#include <malloc.h>

#include <vector>

#include "twain_host.h"

namespace testhost {

// An open handle is one for which GetHandleInformation succeeds, so the table is probed value by
// value. Each hit sets the gap back to zero, so holes left by closed handles don't end the scan;
// it stops after 4096 misses in a row, a stretch of 16384 in handle values.
int processHandleCount() {
    // Handle values are multiples of four, handed out lowest free first; a
    // long run of unused values means the table ends there.
    constexpr int kEndGap = 4096;
    int count = 0;
    int gap = 0;
    for (ULONG_PTR value = 4; gap < kEndGap; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
            gap = 0;
        } else {
            ++gap;
        }
    }
    return count;
}

// The snapshot lists the threads of the whole system, so entries are filtered by owning process.
// Returns -1 when no snapshot can be taken, which no real count can equal.
int processThreadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry{};
    // Thread32First fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    int count = 0;
    DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self) ++count;
    CloseHandle(snapshot);
    return count;
}

// Takes indices until TlsAlloc runs out, counts them and gives them all back. Until they are
// freed, a TlsAlloc on another thread fails, so call this while the process is quiet.
int freeTlsIndexCount() {
    std::vector<DWORD> taken;
    for (DWORD index; (index = TlsAlloc()) != TLS_OUT_OF_INDEXES;) taken.push_back(index);
    for (DWORD index : taken) TlsFree(index);
    return static_cast<int>(taken.size());
}

unsigned long firstFreeTlsIndex() {
    DWORD index = TlsAlloc();
    if (index != TLS_OUT_OF_INDEXES) TlsFree(index);
    return index;
}

ProcessCounts processCounts() {
    ProcessCounts counts;
    counts.firstFreeTlsIndex = firstFreeTlsIndex();
    counts.freeTlsIndices = freeTlsIndexCount();
    counts.threads = processThreadCount();
    counts.handles = processHandleCount();
    // Last, so that what the probes above allocate once is in use both times.
    counts.crtHeapBytes = crtHeapBytesInUse();
    counts.processHeapBytes = processHeapBytesInUse();
    return counts;
}

std::string describe(const ProcessCounts& counts) {
    return std::to_string(counts.handles) + " handles, " + std::to_string(counts.threads) + " threads, " +
           std::to_string(counts.freeTlsIndices) + " free TLS indices from " +
           std::to_string(counts.firstFreeTlsIndex) + ", " + std::to_string(counts.crtHeapBytes) +
           " bytes in use on the C runtime's heap, " + std::to_string(counts.processHeapBytes) +
           " on the process heap";
}

namespace {

// Sums the data bytes of the allocated blocks, without heap overhead. The lock keeps other threads
// from changing the heap during the walk; a heap that cannot be locked counts as 0.
std::size_t busyBytesOf(HANDLE heap) {
    std::size_t bytes = 0;
    if (!HeapLock(heap)) return 0;
    // The zeroed entry tells HeapWalk to start at the first block.
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heap, &entry))
        if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) bytes += entry.cbData;
    HeapUnlock(heap);
    return bytes;
}

}  // namespace

std::size_t crtHeapBytesInUse() { return busyBytesOf(reinterpret_cast<HANDLE>(_get_heap_handle())); }

std::size_t processHeapBytesInUse() { return busyBytesOf(GetProcessHeap()); }

// Loads each DLL in the module's import table once more and keeps that reference, so these DLLs
// stay mapped after the module itself is freed. The module must be mapped, since the table's
// addresses are offsets from its base.
void holdImportsOf(void* module) {
    auto* base = static_cast<const BYTE*>(module);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0) return;
    for (auto* import = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         import->Name != 0; ++import)
        LoadLibraryA(reinterpret_cast<const char*>(base + import->Name));
}

}  // namespace testhost
