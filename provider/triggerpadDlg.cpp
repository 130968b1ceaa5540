#include "triggerpadDlg.h"

#include <string>

#include "triggerpad.h"

namespace {

// Created by the data source's main thread; names must match its configuration.
constexpr wchar_t kReadySemaphore[] = L"lumenfeed_ready_sem";
constexpr wchar_t kFileReadySemaphore[] = L"twain_file_ready_sem";
constexpr wchar_t kStopSemaphore[] = L"twain_stop_sem";

constexpr UINT_PTR kReadyTimer = 1;
constexpr UINT kReadyPollMs = 100;

HANDLE open_semaphore(const wchar_t* name)
{
    return OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, name);
}

} // namespace

BEGIN_MESSAGE_MAP(CtriggerpadDlg, CDialogEx)
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_BN_CLICKED(IDC_SCAN, &CtriggerpadDlg::OnScanClicked)
    ON_WM_DESTROY()
    ON_WM_TIMER()
END_MESSAGE_MAP()

CtriggerpadDlg::CtriggerpadDlg(CWnd* pParent)
    : CDialogEx(IDD_TRIGGERPAD_DIALOG, pParent), m_hIcon(AfxGetApp()->LoadIcon(IDR_MAINFRAME))
{
}

CtriggerpadDlg::~CtriggerpadDlg() = default;

BOOL CtriggerpadDlg::OnInitDialog()
{
    CDialogEx::OnInitDialog();

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    SetTimer(kReadyTimer, kReadyPollMs, nullptr);

    return TRUE;
}

// Draws the icon itself when minimised, the window being a dialog without a class icon.
void CtriggerpadDlg::OnPaint()
{
    if (IsIconic()) {
        CPaintDC dc(this);

        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);

        const int cxIcon = GetSystemMetrics(SM_CXICON);
        const int cyIcon = GetSystemMetrics(SM_CYICON);
        CRect rect;
        GetClientRect(&rect);
        const int x = (rect.Width() - cxIcon + 1) / 2;
        const int y = (rect.Height() - cyIcon + 1) / 2;

        dc.DrawIcon(x, y, m_hIcon);
    } else {
        CDialogEx::OnPaint();
    }
}

HCURSOR CtriggerpadDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(m_hIcon); }

void CtriggerpadDlg::OnScanClicked()
{
    HANDLE fileReady = open_semaphore(kFileReadySemaphore);
    if (fileReady == nullptr) {
        const std::wstring text =
            std::wstring(L"Error: The semaphore \"") + kFileReadySemaphore + L"\" does not exist.";
        AfxMessageBox(text.c_str(), MB_OK);
        return;
    }
    // A full semaphore means the data source has an unconsumed delivery already.
    ReleaseSemaphore(fileReady, 1, nullptr);
    CloseHandle(fileReady);

    EndDialog(IDOK);
}

// Every way out of the dialog tells the data source to stop, a delivery included.
void CtriggerpadDlg::OnDestroy()
{
    KillTimer(kReadyTimer);

    if (HANDLE stop = open_semaphore(kStopSemaphore)) {
        ReleaseSemaphore(stop, 1, nullptr);
        CloseHandle(stop);
    }

    CDialogEx::OnDestroy();
}

// The ready semaphore lives only while the data source's main thread runs.
void CtriggerpadDlg::OnTimer(UINT_PTR nIDEvent)
{
    if (nIDEvent == kReadyTimer) {
        HANDLE ready = open_semaphore(kReadySemaphore);
        EnableWindow(GetDlgItem(IDC_SCAN), ready != nullptr);
        if (ready != nullptr)
            CloseHandle(ready);
    }

    CDialogEx::OnTimer(nIDEvent);
}
