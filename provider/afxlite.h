// afxlite: the few application-framework pieces triggerpad is written against
// (application object, modal dialog from a template, message maps), on plain Win32.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <memory>
#include <string>

#define afx_msg

// Routes window messages and commands to member functions through static tables, and wraps
// windows, dialogs and painting over plain Win32 calls. BEGIN_MESSAGE_MAP and END_MESSAGE_MAP give
// a class a table whose rows each hold a thunk, and a link to the base class's table, so the
// tables form a chain from derived to base. A thunk casts the CCmdTarget back to the handler's own
// class and calls the member fixed as its template argument. The handlers CWnd supplies fall back
// on Default(), so a derived class can handle a message first and then call its base version.
class CCmdTarget;
class CWnd;

// One message-map row: a window message, or WM_COMMAND with a notification code and id.
struct AFX_MSGMAP_ENTRY {
    UINT nMessage;
    UINT nCode;
    UINT nID;
    LRESULT (*pfn)(CCmdTarget* target, WPARAM wParam, LPARAM lParam);
};

struct AFX_MSGMAP {
    // Held as a function, not a pointer to the map, because each map is a local static that is
    // built on the first call.
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    // No length is stored; the zero row that END_MESSAGE_MAP appends marks the end.
    const AFX_MSGMAP_ENTRY* lpEntries;
};

namespace afxlite {

// Left undefined, so a handler whose type does not fit the specialisation below, such as a const
// or noexcept member, fails to compile inside its thunk.
template <class>
struct member_of;
template <class C, class R, class... A>
struct member_of<R (C::*)(A...)> {
    using type = C;
};

// Thunks adapt each handler shape to the one map-entry signature.
template <auto F>
LRESULT call_void(CCmdTarget* t, WPARAM, LPARAM)
{
    using C = typename member_of<decltype(F)>::type;
    (static_cast<C*>(t)->*F)();
    return 0;
}

template <auto F>
LRESULT call_timer(CCmdTarget* t, WPARAM wParam, LPARAM)
{
    using C = typename member_of<decltype(F)>::type;
    (static_cast<C*>(t)->*F)(static_cast<UINT_PTR>(wParam));
    return 0;
}

// The handle becomes the message result, which is where WM_QUERYDRAGICON expects the icon.
template <auto F>
LRESULT call_handle(CCmdTarget* t, WPARAM, LPARAM)
{
    using C = typename member_of<decltype(F)>::type;
    return reinterpret_cast<LRESULT>((static_cast<C*>(t)->*F)());
}

} // namespace afxlite

// Ends in private access, so members declared after it need a new access label to be visible
// outside.
#define DECLARE_MESSAGE_MAP()                                   \
protected:                                                      \
    static const AFX_MSGMAP* GetThisMessageMap();               \
    const AFX_MSGMAP* GetMessageMap() const override;           \
                                                                \
private:

// ThisClass lets the ON_WM_ rows name a handler without repeating the class, so a class using such
// a row must have that member, its own or inherited.
#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                         \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP* theClass::GetThisMessageMap()                                    \
    {                                                                                  \
        using ThisClass [[maybe_unused]] = theClass;                                   \
        using TheBaseClass = baseClass;                                                \
        static const AFX_MSGMAP_ENTRY entries[] = {

#define END_MESSAGE_MAP()                                                              \
            {0, 0, 0, nullptr}};                                                       \
        static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, entries};     \
        return &map;                                                                   \
    }

// The notification code 0 is also the value of BN_CLICKED, so this row fits a button click as well
// as a menu command.
#define ON_COMMAND(id, memberFxn) {WM_COMMAND, 0, static_cast<UINT>(id), &afxlite::call_void<memberFxn>},
#define ON_BN_CLICKED(id, memberFxn) \
    {WM_COMMAND, BN_CLICKED, static_cast<UINT>(id), &afxlite::call_void<memberFxn>},
#define ON_WM_PAINT() {WM_PAINT, 0, 0, &afxlite::call_void<&ThisClass::OnPaint>},
#define ON_WM_QUERYDRAGICON() {WM_QUERYDRAGICON, 0, 0, &afxlite::call_handle<&ThisClass::OnQueryDragIcon>},
#define ON_WM_DESTROY() {WM_DESTROY, 0, 0, &afxlite::call_void<&ThisClass::OnDestroy>},
#define ON_WM_TIMER() {WM_TIMER, 0, 0, &afxlite::call_timer<&ThisClass::OnTimer>},

class CCmdTarget {
public:
    CCmdTarget() = default;
    CCmdTarget(const CCmdTarget&) = delete;
    CCmdTarget& operator=(const CCmdTarget&) = delete;
    virtual ~CCmdTarget() = default;

    // Runs the first WM_COMMAND row of this object's map chain that matches.
    virtual bool OnCmdMsg(UINT nID, UINT nCode);

protected:
    // The static version yields this class's own map and serves as the link in derived maps; the
    // virtual one below yields the map of the object's actual class, where a lookup has to start.
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;

    const AFX_MSGMAP_ENTRY* FindEntry(UINT nMessage, UINT nCode, UINT nID) const;
};

class CWinApp : public CCmdTarget {
public:
    explicit CWinApp(LPCWSTR lpszAppName = nullptr);
    ~CWinApp() override;

    virtual BOOL InitInstance();
    virtual int Run();
    virtual int ExitInstance();
    virtual int DoMessageBox(LPCWSTR lpszPrompt, UINT nType);

    HICON LoadIcon(UINT nIDResource) const;
    void SetRegistryKey(LPCWSTR lpszRegistryKey);

    afx_msg void OnHelp();

    HINSTANCE m_hInstance = nullptr;
    CWnd* m_pMainWnd = nullptr;
    std::wstring m_strAppName;
    std::wstring m_strRegistryKey;
    std::wstring m_strProfileName;

    DECLARE_MESSAGE_MAP()
};

CWinApp* AfxGetApp();
int AfxMessageBox(LPCWSTR lpszText, UINT nType = MB_OK);

class CWnd : public CCmdTarget {
public:
    CWnd() = default;
    ~CWnd() override;

    HWND m_hWnd = nullptr;

    // windows.h also defines this name as a macro, so the method is really declared with a W or A
    // suffix. Files that use it must share one UNICODE setting.
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const
    {
        return ::SendMessageW(m_hWnd, message, wParam, lParam);
    }
    BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
    void GetClientRect(LPRECT lpRect) const { ::GetClientRect(m_hWnd, lpRect); }
    HWND GetDlgItem(int nID) const { return ::GetDlgItem(m_hWnd, nID); }
    // Returns the icon that was set before, as WM_SETICON does, or null if there was none.
    HICON SetIcon(HICON hIcon, BOOL bBigIcon)
    {
        return reinterpret_cast<HICON>(SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL,
                                                   reinterpret_cast<LPARAM>(hIcon)));
    }
    UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse, TIMERPROC lpfnTimer)
    {
        return ::SetTimer(m_hWnd, nIDEvent, nElapse, lpfnTimer);
    }
    BOOL KillTimer(UINT_PTR nIDEvent) { return ::KillTimer(m_hWnd, nIDEvent); }
    BOOL DestroyWindow();

    // Entry from the window procedure once the window is attached.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

protected:
    // Hands the message being handled to the window's original procedure.
    LRESULT Default();

    afx_msg void OnPaint() { Default(); }
    afx_msg void OnDestroy() { Default(); }
    afx_msg void OnTimer(UINT_PTR) { Default(); }

    void SubclassAttached(HWND hWnd);
    virtual void PostNcDestroy() {}

    static LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

private:
    struct CurrentMsg {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    // Keeps the raw parameters for Default(), because handlers such as OnPaint() do not receive
    // them.
    CurrentMsg m_current{};
    WNDPROC m_pfnSuper = nullptr;
};

class CDialog : public CWnd {
public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    ~CDialog() override;

    virtual INT_PTR DoModal();
    // Win32 only flags the dialog to end here; the rest of the calling handler still runs before
    // the box goes away.
    void EndDialog(int nResult) { ::EndDialog(m_hWnd, nResult); }

    // Commands that the window's map leaves go to the application last.
    bool OnCmdMsg(UINT nID, UINT nCode) override;

protected:
    virtual BOOL OnInitDialog() { return TRUE; }
    // An override must call this or EndDialog() for the dialog to close.
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }

    LPCWSTR m_lpszTemplateName;
    CWnd* m_pParentWnd;

private:
    static INT_PTR CALLBACK AfxDlgProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

    DECLARE_MESSAGE_MAP()
};

class CDialogEx : public CDialog {
public:
    explicit CDialogEx(UINT nIDTemplate, CWnd* pParentWnd = nullptr) : CDialog(nIDTemplate, pParentWnd) {}
    ~CDialogEx() override = default;

    DECLARE_MESSAGE_MAP()
};

// Derives from RECT so its address can go straight to calls that take an LPRECT, such as
// CWnd::GetClientRect(). The right and bottom edges are exclusive: left 10 and right 42 give a
// width of 32.
class CRect : public RECT {
public:
    CRect() : RECT{0, 0, 0, 0} {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
};

// Lives for one WM_PAINT: BeginPaint validates the update region and EndPaint must follow it, so
// this belongs on the stack of the paint handler.
class CPaintDC {
public:
    explicit CPaintDC(CWnd* pWnd) : m_hWnd(pWnd->m_hWnd), m_hDC(::BeginPaint(m_hWnd, &m_ps)) {}
    ~CPaintDC() { ::EndPaint(m_hWnd, &m_ps); }
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;

    HDC GetSafeHdc() const { return m_hDC; }
    BOOL DrawIcon(int x, int y, HICON hIcon) { return ::DrawIcon(m_hDC, x, y, hIcon); }

private:
    // Declared in this order because members are initialised in it: BeginPaint, which sets m_hDC,
    // needs both m_ps and m_hWnd ready.
    PAINTSTRUCT m_ps{};
    HWND m_hWnd;
    HDC m_hDC;
};

// The dialog browses no shell folders, so the shell manager holds nothing; it is
// kept so the application owns one for its run like any framework client.
class CShellManager {
public:
    CShellManager() = default;
    ~CShellManager() = default;
};

// Plain push buttons draw themselves; the visual manager only has to exist as the
// process default until ControlBarCleanUp.
class CMFCVisualManager {
public:
    virtual ~CMFCVisualManager() = default;

    template <class Manager>
    static void SetDefaultManager()
    {
        // Destroys the previous default, so pointers taken earlier from GetInstance() dangle after
        // this.
        s_default = std::make_unique<Manager>();
    }
    static CMFCVisualManager* GetInstance() { return s_default.get(); }
    static void DestroyInstance() { s_default.reset(); }

private:
    static std::unique_ptr<CMFCVisualManager> s_default;
};

class CMFCVisualManagerWindows : public CMFCVisualManager {};

void ControlBarCleanUp();

// Help command id of the framework.
constexpr UINT ID_HELP = 0xE146;
