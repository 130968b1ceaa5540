/*
 * Provides a small application, window and dialog framework on top of Win32. wWinMain picks up the
 * application object that registered itself in g_app on construction, so that object must exist
 * before entry, and then runs InitInstance and the message loop. Messages for an attached window
 * enter AfxWndProc, which finds the object in the window's user data and calls WindowProc. That
 * searches the chain of message maps and gives whatever has no entry to the window's previous
 * procedure. Commands take the route through OnCmdMsg, where a dialog may pass them on to the
 * application.
 */
#include "afxlite.h"

namespace {

// Not owned. The object constructed last is the current one, and its destructor resets the
// pointer.
CWinApp* g_app = nullptr;

// File name of the module without folder and last extension: "C:\x\scan.tool.exe" gives
// "scan.tool". If the system call fails, n is 0 and the result is empty.
std::wstring module_stem(HINSTANCE hInstance)
{
    wchar_t path[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameW(hInstance, path, MAX_PATH);
    std::wstring name(path, n);
    if (const auto slash = name.find_last_of(L"\\/"); slash != std::wstring::npos)
        name.erase(0, slash + 1);
    // Runs after the folder is removed, so a dot in a folder name cannot cut the text.
    if (const auto dot = name.rfind(L'.'); dot != std::wstring::npos)
        name.erase(dot);
    return name;
}

} // namespace

// ---- CCmdTarget ----

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap()
{
    // End of every chain: the null handler stops the walk over the entries and the null base stops
    // the walk over the maps. Both are static because callers keep pointers to them.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {nullptr, entries};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

// Searches from the class's own map towards its bases, so a derived entry hides a base entry for
// the same message, code and id. Within one map the first match wins. Each table must end with an
// entry whose pfn is null.
const AFX_MSGMAP_ENTRY* CCmdTarget::FindEntry(UINT nMessage, UINT nCode, UINT nID) const
{
    for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn != nullptr; ++e) {
            if (e->nMessage == nMessage && e->nCode == nCode && e->nID == nID)
                return e;
        }
    }
    return nullptr;
}

bool CCmdTarget::OnCmdMsg(UINT nID, UINT nCode)
{
    const AFX_MSGMAP_ENTRY* e = FindEntry(WM_COMMAND, nCode, nID);
    if (e == nullptr)
        return false;
    // Command handlers receive zeros, as the original parameters are not passed this far.
    e->pfn(this, 0, 0);
    return true;
}

// ---- CWinApp ----

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCWSTR lpszAppName)
{
    if (lpszAppName != nullptr)
        m_strAppName = lpszAppName;
    // Makes the object visible to AfxGetApp() and wWinMain.
    g_app = this;
}

CWinApp::~CWinApp()
{
    // The test keeps an older object from unregistering one constructed after it.
    if (g_app == this)
        g_app = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::Run()
{
    MSG msg;
    // GetMessageW returns 0 for WM_QUIT and -1 on an error; the comparison ends the loop on both.
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return ExitInstance();
}

int CWinApp::ExitInstance() { return 0; }

int CWinApp::DoMessageBox(LPCWSTR lpszPrompt, UINT nType)
{
    HWND owner = m_pMainWnd != nullptr ? m_pMainWnd->m_hWnd : nullptr;
    // Puts the box over the popup used last, such as an open dialog, and not over the main window
    // behind it.
    if (owner != nullptr)
        owner = ::GetLastActivePopup(owner);
    return ::MessageBoxW(owner, lpszPrompt, m_strAppName.c_str(), nType);
}

HICON CWinApp::LoadIcon(UINT nIDResource) const
{
    return ::LoadIconW(m_hInstance, MAKEINTRESOURCEW(nIDResource));
}

// Only names the key; nothing here reads or writes the registry.
void CWinApp::SetRegistryKey(LPCWSTR lpszRegistryKey)
{
    m_strRegistryKey = lpszRegistryKey;
    // Takes the application name as it is at this moment; a name set later is not carried over.
    m_strProfileName = m_strAppName;
}

// No help file ships with the program, so there is nothing to open.
void CWinApp::OnHelp() {}

CWinApp* AfxGetApp() { return g_app; }

int AfxMessageBox(LPCWSTR lpszText, UINT nType)
{
    if (g_app != nullptr)
        return g_app->DoMessageBox(lpszText, nType);
    return ::MessageBoxW(nullptr, lpszText, nullptr, nType);
}

// ---- CWnd ----

CWnd::~CWnd()
{
    // Done here because the window procedure is restored below before the window dies, so
    // WindowProc never sees its WM_NCDESTROY and cannot clear the pointer. For the same reason no
    // quit message is posted on this path.
    if (g_app != nullptr && g_app->m_pMainWnd == this)
        g_app->m_pMainWnd = nullptr;
    if (m_hWnd != nullptr) {
        // The derived parts are gone: let the window die without reaching them.
        ::SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
        ::SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, 0);
        ::DestroyWindow(m_hWnd);
    }
}

BOOL CWnd::DestroyWindow() { return m_hWnd != nullptr && ::DestroyWindow(m_hWnd); }

// The object pointer is stored before the procedure is exchanged, so the first message to arrive
// at AfxWndProc already finds its object. The replaced procedure is kept for Default().
void CWnd::SubclassAttached(HWND hWnd)
{
    m_hWnd = hWnd;
    ::SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_pfnSuper = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CWnd::AfxWndProc)));
}

LRESULT CALLBACK CWnd::AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* wnd = reinterpret_cast<CWnd*>(::GetWindowLongPtrW(hWnd, GWLP_USERDATA));
    // No object is attached, or it has already been detached.
    if (wnd == nullptr)
        return ::DefWindowProcW(hWnd, message, wParam, lParam);
    return wnd->WindowProc(message, wParam, lParam);
}

// Passes the message now being handled to the previous procedure. It reads m_current, so a handler
// can call it without having the raw parameters.
LRESULT CWnd::Default()
{
    return ::CallWindowProcW(m_pfnSuper, m_hWnd, m_current.message, m_current.wParam, m_current.lParam);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Handling a message can send another to the same window and re-enter this method. Saving and
    // restoring m_current lets Default() still see the outer message afterwards.
    const CurrentMsg outer = m_current;
    m_current = {message, wParam, lParam};

    LRESULT result = 0;
    // The last message a window receives. It bypasses the message maps, and Default() runs first,
    // while the handle and previous procedure are still set.
    if (message == WM_NCDESTROY) {
        result = Default();
        ::SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
        ::SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, 0);
        m_hWnd = nullptr;
        m_pfnSuper = nullptr;
        // Losing the main window ends the loop in Run().
        if (g_app != nullptr && g_app->m_pMainWnd == this) {
            g_app->m_pMainWnd = nullptr;
            ::PostQuitMessage(0);
        }
        // Restored before PostNcDestroy() so that no member is touched after that call; the result
        // is a local.
        m_current = outer;
        PostNcDestroy();
        return result;
    }

    if (message == WM_COMMAND) {
        // The low word of wParam holds the command id, the high word the notification code. A
        // handled command returns 0.
        if (!OnCmdMsg(LOWORD(wParam), HIWORD(wParam)))
            result = Default();
    } else if (const AFX_MSGMAP_ENTRY* e = FindEntry(message, 0, 0)) {
        result = e->pfn(this, wParam, lParam);
    } else {
        result = Default();
    }

    m_current = outer;
    return result;
}

// ---- CDialog ----

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, &CDialog::OnOK)
    ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_lpszTemplateName(MAKEINTRESOURCEW(nIDTemplate)), m_pParentWnd(pParentWnd)
{
}

CDialog::~CDialog() = default;

// Blocks until the dialog ends and returns its result. The object travels as the creation
// parameter and is picked up by AfxDlgProc.
INT_PTR CDialog::DoModal()
{
    const HINSTANCE instance = g_app != nullptr ? g_app->m_hInstance : ::GetModuleHandleW(nullptr);
    const HWND parent = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
    return ::DialogBoxParamW(instance, m_lpszTemplateName, parent, &CDialog::AfxDlgProc,
                             reinterpret_cast<LPARAM>(this));
}

// The dialog manager's own procedure stays underneath; once the window is
// subclassed every message reaches the object through WindowProc, and what it
// hands back by Default() ends here with "not handled".
INT_PTR CALLBACK CDialog::AfxDlgProc(HWND hWnd, UINT message, WPARAM, LPARAM lParam)
{
    // Messages sent ahead of WM_INITDIALOG find no object attached yet and get the standard
    // handling.
    if (message != WM_INITDIALOG)
        return FALSE;
    auto* dialog = reinterpret_cast<CDialog*>(lParam);
    // Attached before OnInitDialog(), which can then use m_hWnd and receive messages through the
    // maps.
    dialog->SubclassAttached(hWnd);
    return dialog->OnInitDialog();
}

bool CDialog::OnCmdMsg(UINT nID, UINT nCode)
{
    if (CWnd::OnCmdMsg(nID, nCode))
        return true;
    // Only plain commands, with code 0 and an id below 0xF000, go on to the application. Control
    // notifications such as EN_CHANGE have another code and stay with the dialog.
    if (nCode != 0 || nID >= 0xF000 || g_app == nullptr)
        return false;
    return g_app->OnCmdMsg(nID, nCode);
}

// ---- CDialogEx ----

BEGIN_MESSAGE_MAP(CDialogEx, CDialog)
END_MESSAGE_MAP()

// ---- visual manager ----

std::unique_ptr<CMFCVisualManager> CMFCVisualManager::s_default;

void ControlBarCleanUp() { CMFCVisualManager::DestroyInstance(); }

// ---- entry ----

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, PWSTR, int)
{
    CWinApp* app = AfxGetApp();
    if (app == nullptr)
        return -1;
    app->m_hInstance = hInstance;
    // A name given to the constructor takes precedence over the module's file name.
    if (app->m_strAppName.empty())
        app->m_strAppName = module_stem(hInstance);

    // A failed start skips the message loop but still goes through ExitInstance(), which Run()
    // calls itself on the normal path.
    if (!app->InitInstance()) {
        if (app->m_pMainWnd != nullptr)
            app->m_pMainWnd->DestroyWindow();
        return app->ExitInstance();
    }
    return app->Run();
}
