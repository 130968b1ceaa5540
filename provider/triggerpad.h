// triggerpad: the example provider that signals a running lumenfeed data source.
#pragma once

#include "afxlite.h"

class CtriggerpadApp : public CWinApp {
public:
    CtriggerpadApp();
    ~CtriggerpadApp() override;

    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};

extern CtriggerpadApp theApp;
