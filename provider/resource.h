// Resource ids of triggerpad.rc.
#pragma once

#define IDR_MAINFRAME 128
#define IDD_TRIGGERPAD_DIALOG 102
#define IDC_SCAN 3
