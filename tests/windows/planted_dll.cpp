// Test-only hid.dll, setupapi.dll and loaded_in_turn.dll planted beside the
// exe, as a file in a downloads folder could be. Loaded into any process, it
// leaves a trace beside itself, "<its file name>.loaded"; its functions find
// nothing.
#define _SETUPAPI_  // these definitions are the exports, not imports
#include <windows.h>
// after windows.h
#include <setupapi.h>

#include <string>

extern "C" {
#include <hidsdi.h>
}

extern "C" {

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(module, path, MAX_PATH);
    const std::wstring trace = std::wstring(path) + L".loaded";
    const HANDLE file = CreateFileW(trace.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  return TRUE;
}

void NTAPI HidD_GetHidGuid(LPGUID guid) { *guid = GUID{}; }

BOOLEAN NTAPI HidD_GetAttributes(HANDLE, PHIDD_ATTRIBUTES) { return FALSE; }

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID*, PCWSTR, HWND, DWORD) {
  return INVALID_HANDLE_VALUE;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD,
                                        PSP_DEVICE_INTERFACE_DATA) {
  return FALSE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO, PSP_DEVICE_INTERFACE_DATA,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W, DWORD, PDWORD,
                                             PSP_DEVINFO_DATA) {
  return FALSE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO) { return FALSE; }

}  // extern "C"
