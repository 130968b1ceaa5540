// A small TWAIN host with a built-in stand-in for the Data Source Manager,
// for the demo: it loads lumenfeed.dll the way a manager does, opens the
// source and acquires an image, printing each step.
//
// <dll> may also be a folder: like the TWAIN Working Group's manager, the
// host then looks for data sources as *.ds files in it and its subfolders.
//
//   demo_host identity <dll>
//   demo_host acquire  <dll> <out-folder>          (no user interface: native, then memory)
//   demo_host ui       <dll> <out-folder> [press]  (user interface; "press" clicks triggerpad's Scan)
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "twain.h"

namespace {

// Runs one whole data source session in a single process and turns the outcome into an exit code.
// The source is loaded once to learn its identity, then loaded again, given callbacks and opened;
// the transfers follow, and after them it is disabled, closed and unloaded. Requests go out
// through the entry point held here, while notifications come back through dsmEntry, which signals
// events that wmain waits on. Results pass through expect, which records a mismatch in a shared
// failure flag.
DSENTRYPROC g_dsEntry = nullptr;
TW_IDENTITY g_app{};
// Filled by listSource and reused by openSource and the final MSG_CLOSEDS, so listing has to come
// before opening.
TW_IDENTITY g_source{};
HANDLE g_xferReady = nullptr;
HANDLE g_closeRequest = nullptr;
// Set by fail and never cleared, so one failed check makes the exit code 1 even when later steps
// succeed.
bool g_failed = false;

void step(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::printf("[demo host] ");
    std::vprintf(fmt, args);
    std::printf("\n");
    // Flushing each line keeps the log current when output is redirected or the source crashes the
    // process.
    std::fflush(stdout);
    va_end(args);
}

void fail(const char* what) {
    step("FAILED: %s", what);
    g_failed = true;
}

// GHND gives movable, zero-filled memory, so the returned handle must go through memLock before
// its bytes can be reached.
TW_HANDLE TW_CALLINGSTYLE memAllocate(TW_UINT32 size) { return GlobalAlloc(GHND, size); }
void TW_CALLINGSTYLE memFree(TW_HANDLE h) { GlobalFree(h); }
TW_MEMREF TW_CALLINGSTYLE memLock(TW_HANDLE h) { return GlobalLock(h); }
void TW_CALLINGSTYLE memUnlock(TW_HANDLE h) { GlobalUnlock(h); }

// The manager's side of notifications: the source calls this with DAT_NULL.
TW_UINT16 TW_CALLINGSTYLE dsmEntry(TW_IDENTITY*, TW_IDENTITY*, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                   TW_MEMREF) {
    if (dg != DG_CONTROL || dat != DAT_NULL) return TWRC_FAILURE;
    if (msg == MSG_XFERREADY) {
        step("notification: MSG_XFERREADY");
        SetEvent(g_xferReady);
    } else if (msg == MSG_CLOSEDSREQ) {
        step("notification: MSG_CLOSEDSREQ");
        SetEvent(g_closeRequest);
    }
    return TWRC_SUCCESS;
}

// Sends a request with this host as the origin. g_dsEntry must be set, so this is valid only
// between loadSource and FreeLibrary.
TW_UINT16 call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data) { return g_dsEntry(&g_app, dg, dat, msg, data); }

TW_UINT16 statusCode() {
    TW_STATUS st{};
    call(DG_CONTROL, DAT_STATUS, MSG_GET, &st);
    return st.ConditionCode;
}

// Any code other than the wanted one counts as a failure, even another success-like code:
// TWRC_SUCCESS does not satisfy a caller that wants TWRC_XFERDONE. The condition code is fetched
// right after the mismatch, before another request can replace it.
bool expect(TW_UINT16 rc, TW_UINT16 wanted, const char* what) {
    if (rc == wanted) {
        step("%s: rc %u", what, rc);
        return true;
    }
    std::string text = std::string(what) + ": rc " + std::to_string(rc) + ", condition code " +
                       std::to_string(statusCode());
    fail(text.c_str());
    return false;
}

// Sets g_dsEntry as a side effect; callers rely on it being usable whenever the returned module is
// not null.
HMODULE loadSource(const std::wstring& dll) {
    HMODULE module = LoadLibraryW(dll.c_str());
    if (!module) return nullptr;
    g_dsEntry = reinterpret_cast<DSENTRYPROC>(reinterpret_cast<void*>(GetProcAddress(module, "DS_Entry")));
    return g_dsEntry ? module : nullptr;
}

void printIdentity(const TW_IDENTITY& id) {
    step("source identity: \"%s\" / \"%s\" / \"%s\", version %u.%u, protocol %u.%u, groups 0x%08lX",
         id.Manufacturer, id.ProductFamily, id.ProductName, id.Version.MajorNum, id.Version.MinorNum,
         id.ProtocolMajor, id.ProtocolMinor, static_cast<unsigned long>(id.SupportedGroups));
}

// As a manager lists sources: load, ask the identity, unload.
bool listSource(const std::wstring& dll) {
    HMODULE module = loadSource(dll);
    if (!module) {
        fail("cannot load the data source");
        return false;
    }
    step("loaded %ls", dll.c_str());
    TW_IDENTITY id{};
    // Calls the entry point directly with a null origin, because no application identity is
    // involved in listing; call would pass g_app.
    bool ok = expect(g_dsEntry(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, &id), TWRC_SUCCESS,
                     "DG_CONTROL / DAT_IDENTITY / MSG_GET");
    if (ok) printIdentity(id);
    // Marks the run as failed but leaves ok true, so the session still goes on and the exit code
    // reports the problem at the end.
    if (ok && !(id.SupportedGroups & DG_IMAGE)) fail("the source does not name DG_IMAGE");
    g_source = id;
    FreeLibrary(module);
    // The address points into the module just unloaded, so it is cleared; loadSource has to run
    // again before the next request.
    g_dsEntry = nullptr;
    return ok;
}

bool openSource() {
    // The callbacks are handed over before MSG_OPENDS, so the source already has its memory
    // functions and notification route when it opens.
    TW_ENTRYPOINT ep{sizeof(TW_ENTRYPOINT), dsmEntry, memAllocate, memFree, memLock, memUnlock};
    if (!expect(call(DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &ep), TWRC_SUCCESS, "DAT_ENTRYPOINT / MSG_SET")) return false;
    // Gives the source an id distinct from the application's, which is 1.
    g_source.Id = 2;
    return expect(call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &g_source), TWRC_SUCCESS, "MSG_OPENDS");
}

bool setXferMech(TW_UINT16 mech) {
    // The capability value travels in a global memory container that this host allocates, unlocks
    // before the call so the source can lock it, and frees afterwards whether or not the request
    // succeeded.
    TW_CAPABILITY cap{ICAP_XFERMECH, TWON_ONEVALUE, GlobalAlloc(GHND, sizeof(TW_ONEVALUE))};
    auto* one = static_cast<TW_ONEVALUE*>(GlobalLock(cap.hContainer));
    one->ItemType = TWTY_UINT16;
    one->Item = mech;
    GlobalUnlock(cap.hContainer);
    bool ok = expect(call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap), TWRC_SUCCESS,
                     mech == TWSX_NATIVE ? "MSG_SET ICAP_XFERMECH = TWSX_NATIVE" : "MSG_SET ICAP_XFERMECH = TWSX_MEMORY");
    GlobalFree(cap.hContainer);
    return ok;
}

bool writeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Stores x in little-endian order, as BMP headers need, whatever the machine's own order: 54
// becomes the bytes 36 00 00 00 in hex. The vector must already reach at + 4.
void put32(std::vector<unsigned char>& v, std::size_t at, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<unsigned char>(x >> (8 * i));
}

bool imageInfo(TW_IMAGEINFO& info) {
    std::memset(&info, 0, sizeof info);
    if (!expect(call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS, "DAT_IMAGEINFO / MSG_GET")) return false;
    step("image: %ld x %ld pixels, %d bits per pixel, %d dpi", static_cast<long>(info.ImageWidth),
         static_cast<long>(info.ImageLength), info.BitsPerPixel, info.XResolution.Whole);
    return true;
}

// Acknowledges the finished image. Both transfer functions call it last, after TWRC_XFERDONE, so
// that the source can leave the transfer state and be disabled.
bool endTransfer() {
    TW_PENDINGXFERS pending{};
    return expect(call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS, "MSG_ENDXFER");
}

// Native transfer: a DIB in a handle, written out as a BMP file.
bool nativeTransfer(const std::string& outFile) {
    TW_IMAGEINFO info;
    if (!imageInfo(info)) return false;
    TW_HANDLE dib = nullptr;
    if (!expect(call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE, "DAT_IMAGENATIVEXFER / MSG_GET"))
        return false;
    SIZE_T size = GlobalSize(dib);
    auto* bytes = static_cast<unsigned char*>(GlobalLock(dib));
    // A DIB lacks only the 14-byte BMP file header, so the handle's contents follow it unchanged.
    std::vector<unsigned char> file(14 + size);
    file[0] = 'B';
    file[1] = 'M';
    put32(file, 2, static_cast<std::uint32_t>(file.size()));
    // Pixel offset: 14 bytes of file header plus a 40-byte info header. This holds for a DIB with
    // no colour table, such as a 24-bit one.
    put32(file, 10, 54);
    std::memcpy(file.data() + 14, bytes, size);
    GlobalUnlock(dib);
    // The application owns the handle after a native transfer, so it is released here once its
    // bytes are copied.
    GlobalFree(dib);
    if (!writeFile(outFile, file)) {
        fail("cannot write the received image");
        return false;
    }
    step("received image written to %s (%lu bytes)", outFile.c_str(), static_cast<unsigned long>(file.size()));
    return endTransfer();
}

// Memory transfer in strips of a few rows, assembled into a BMP file.
bool memoryTransfer(const std::string& outFile) {
    TW_IMAGEINFO info;
    if (!imageInfo(info)) return false;
    TW_SETUPMEMXFER setup{};
    if (!expect(call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS, "DAT_SETUPMEMXFER / MSG_GET"))
        return false;
    // The minimum buffer size serves as the length of one row, both in the strips and in the BMP.
    // It therefore has to be a single row padded to four bytes: 10 pixels of 24 bits take 30
    // bytes, padded to 32.
    std::uint32_t stride = setup.MinBufSize;
    std::uint32_t width = static_cast<std::uint32_t>(info.ImageWidth);
    std::uint32_t height = static_cast<std::uint32_t>(info.ImageLength);
    std::vector<unsigned char> file(54 + static_cast<std::size_t>(stride) * height);
    file[0] = 'B';
    file[1] = 'M';
    put32(file, 2, static_cast<std::uint32_t>(file.size()));
    put32(file, 10, 54);
    put32(file, 14, 40);
    put32(file, 18, width);
    // A positive height marks the BMP as bottom-up, which is why the rows are flipped below.
    put32(file, 22, height);
    file[26] = 1;
    file[28] = 24;
    put32(file, 34, stride * height);
    // Room for 16 rows per strip; with a stride of 32 that is 512 bytes. The source may fill
    // fewer, and strip.Rows tells how many arrived.
    std::vector<unsigned char> buffer(static_cast<std::size_t>(stride) * 16);
    int strips = 0;
    for (;;) {
        TW_IMAGEMEMXFER strip{};
        strip.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
        strip.Memory.Length = static_cast<TW_UINT32>(buffer.size());
        strip.Memory.TheMem = buffer.data();
        TW_UINT16 rc = call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &strip);
        if (rc != TWRC_SUCCESS && rc != TWRC_XFERDONE) {
            // rc cannot be TWRC_SUCCESS here, so expect serves only to log the code with its
            // condition code and record the failure.
            expect(rc, TWRC_SUCCESS, "DAT_IMAGEMEMXFER / MSG_GET");
            return false;
        }
        ++strips;
        for (std::uint32_t r = 0; r < strip.Rows; ++r) {
            // Strips arrive top row first in R,G,B order; BMP rows are bottom-up B,G,R.
            std::uint32_t y = strip.YOffset + r;
            // With a height of 100, row 0 of a strip at YOffset 16 is image row 16 and lands in
            // file row 83.
            unsigned char* dst = file.data() + 54 + static_cast<std::size_t>(height - 1 - y) * stride;
            const unsigned char* src = buffer.data() + static_cast<std::size_t>(r) * strip.BytesPerRow;
            std::memcpy(dst, src, stride);
            for (std::uint32_t x = 0; x < width; ++x) std::swap(dst[3 * x], dst[3 * x + 2]);
        }
        // Tested after the copy because the strip returned with TWRC_XFERDONE carries rows too.
        if (rc == TWRC_XFERDONE) break;
    }
    step("DAT_IMAGEMEMXFER: %d strips, last one TWRC_XFERDONE", strips);
    if (!writeFile(outFile, file)) {
        fail("cannot write the received image");
        return false;
    }
    step("received image written to %s", outFile.c_str());
    return endTransfer();
}

bool waitFor(HANDLE event, int seconds, const char* what) {
    // The events are auto-reset, so a successful wait consumes the signal. A timeout and a failed
    // wait are both reported as what.
    if (WaitForSingleObject(event, static_cast<DWORD>(seconds * 1000)) == WAIT_OBJECT_0) return true;
    fail(what);
    return false;
}

// Clicks triggerpad's Scan button as a user would, once it is enabled.
bool pressTriggerpadScan(int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        HWND dialog = FindWindowW(nullptr, L"Triggerpad");
        HWND scan = dialog ? GetDlgItem(dialog, 3) : nullptr;
        if (scan && IsWindowEnabled(scan)) {
            step("triggerpad is up and its Scan button is enabled: pressing Scan");
            // Posting returns without waiting for the click to be handled, so true means the click
            // was queued, not that a scan began.
            PostMessageW(scan, BM_CLICK, 0, 0);
            return true;
        }
        Sleep(100);
    }
    fail("triggerpad's enabled Scan button did not appear");
    return false;
}

// Lets the demo script take screenshots while the windows are shown.
void pauseForScreenshots(const std::string& outFolder) {
    std::string ready = outFolder + "\\windows-shown";
    std::string done = outFolder + "\\screenshots-taken";
    // The temporary stream closes at the end of this statement, so the marker file is complete
    // before polling starts.
    std::ofstream(ready) << "1";
    // Waits at most 100 times 100 ms, about 10 seconds, then carries on without recording a
    // failure.
    for (int i = 0; i < 100 && GetFileAttributesA(done.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
}

// The first *.ds file below folder, searched depth first.
std::wstring findDataSource(const std::wstring& folder) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return {};
    std::wstring found;
    do {
        std::wstring name = data.cFileName;
        // Skipping these two entries prevents endless recursion. In a do-while loop, continue
        // jumps to the condition, so the search still advances.
        if (name == L"." || name == L"..") continue;
        std::wstring full = folder + L"\\" + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            found = findDataSource(full);
        } else if (name.size() > 3 && _wcsicmp(name.c_str() + name.size() - 3, L".ds") == 0) {
            found = full;
        }
    } while (found.empty() && FindNextFileW(find, &data));
    FindClose(find);
    return found;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: demo_host identity|acquire|ui <dll> [out-folder] [press]\n");
        return 2;
    }
    std::wstring mode = argv[1];
    std::wstring dll = argv[2];
    DWORD attributes = GetFileAttributesW(dll.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would
    // pass as a folder.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        std::wstring folder = dll;
        dll = findDataSource(folder);
        if (dll.empty()) {
            step("no data source (*.ds) below %ls", folder.c_str());
            return 1;
        }
        step("found data source %ls", dll.c_str());
    }
    std::string outFolder;
    if (argc > 3) {
        std::wstring w = argv[3];
        outFolder.assign(w.begin(), w.end());
    }
    bool press = argc > 4 && std::wstring(argv[4]) == L"press";

    g_app.Id = 1;
    g_app.Version.MajorNum = 1;
    g_app.Version.Language = TWLG_ENGLISH;
    g_app.Version.Country = TWCY_USA;
    g_app.ProtocolMajor = 2;
    g_app.ProtocolMinor = 3;
    g_app.SupportedGroups = DF_APP2 | DF_DSM2 | DG_CONTROL | DG_IMAGE;
    std::strcpy(g_app.ProductName, "lumenfeed demo host");
    // Auto-reset and initially unsignalled, so each notification releases one wait.
    g_xferReady = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_closeRequest = CreateEventW(nullptr, FALSE, FALSE, nullptr);

    if (!listSource(dll)) return 1;
    if (mode == L"identity") return g_failed ? 1 : 0;

    // At MSG_OPENDS a manager loads the source afresh.
    HMODULE module = loadSource(dll);
    if (!module || !openSource()) return 1;

    if (mode == L"acquire") {
        struct Pass {
            TW_UINT16 mech;
            const char* file;
        } passes[] = {{TWSX_NATIVE, "\\received-native.bmp"}, {TWSX_MEMORY, "\\received-memory.bmp"}};
        // Both passes use the same open source, each with its own enable and disable. A failure
        // ends the loop, but the source is still closed below.
        for (const auto& pass : passes) {
            if (!setXferMech(pass.mech)) break;
            TW_USERINTERFACE ui{0, 0, nullptr};
            // Drops any signal left from an earlier pass, so the check after MSG_ENABLEDS can only
            // see a notification from this one.
            ResetEvent(g_xferReady);
            if (!expect(call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS,
                        "MSG_ENABLEDS (ShowUI FALSE)"))
                break;
            // A zero timeout tests the event without waiting: with no user interface, the source
            // is expected to notify from within the enable call.
            if (WaitForSingleObject(g_xferReady, 0) != WAIT_OBJECT_0) {
                fail("MSG_XFERREADY did not arrive before MSG_ENABLEDS returned");
                break;
            }
            bool ok = pass.mech == TWSX_NATIVE ? nativeTransfer(outFolder + pass.file)
                                               : memoryTransfer(outFolder + pass.file);
            // Sent even when the transfer failed, so the source is disabled before it is closed.
            expect(call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS, "MSG_DISABLEDS");
            if (!ok) break;
        }
    } else if (mode == L"ui") {
        TW_USERINTERFACE ui{1, 0, nullptr};
        if (expect(call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS,
                   "MSG_ENABLEDS (ShowUI TRUE)")) {
            step("waiting for the provider to deliver");
            if (press) {
                Sleep(1500);
                pauseForScreenshots(outFolder);
                pressTriggerpadScan(30);
            }
            // Here the notification depends on someone acting in the source's windows, hence a
            // real wait; on timeout the transfer is skipped but the source is still disabled.
            if (waitFor(g_xferReady, 60, "no MSG_XFERREADY within 60 s")) {
                nativeTransfer(outFolder + "\\received-ui.bmp");
            }
            expect(call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS, "MSG_DISABLEDS");
        }
    }
    expect(call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &g_source), TWRC_SUCCESS, "MSG_CLOSEDS");
    FreeLibrary(module);
    step(g_failed ? "acquisition FAILED" : "done");
    return g_failed ? 1 : 0;
}
