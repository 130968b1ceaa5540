/*
 * Runs a dialog whose timer enables the scan button while the data source's semaphore exists;
 * clicking signals a delivery, and closing signals stop.
 */
#pragma once

#include "afxlite.h"
#include "resource.h"

class CtriggerpadDlg : public CDialogEx {
public:
    explicit CtriggerpadDlg(CWnd* pParent = nullptr);
    ~CtriggerpadDlg() override;

    enum { IDD = IDD_TRIGGERPAD_DIALOG };

protected:
    HICON m_hIcon;

    BOOL OnInitDialog() override;
    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg void OnScanClicked();
    afx_msg void OnDestroy();
    afx_msg void OnTimer(UINT_PTR nIDEvent);

    DECLARE_MESSAGE_MAP()
};
