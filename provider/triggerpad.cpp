#include "triggerpad.h"

#include <commctrl.h>

#include "triggerpadDlg.h"

BEGIN_MESSAGE_MAP(CtriggerpadApp, CWinApp)
    ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CtriggerpadApp::CtriggerpadApp() = default;

CtriggerpadApp::~CtriggerpadApp() = default;

CtriggerpadApp theApp;

BOOL CtriggerpadApp::InitInstance()
{
    // The manifest asks for common controls 6, whose classes must be registered first.
    INITCOMMONCONTROLSEX initCtrls{};
    initCtrls.dwSize = sizeof(initCtrls);
    initCtrls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&initCtrls);

    CWinApp::InitInstance();

    auto shellManager = std::make_unique<CShellManager>();

    CMFCVisualManager::SetDefaultManager<CMFCVisualManagerWindows>();

    SetRegistryKey(L"Local AppWizard-Generated Applications");

    CtriggerpadDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();

    shellManager.reset();
    ControlBarCleanUp();

    // The dialog was the whole program: skip the message loop and exit.
    return FALSE;
}
