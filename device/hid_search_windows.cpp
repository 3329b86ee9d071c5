// The device search over SetupAPI and the HID library: every present HID
// interface, by member index, until one opens for reading and writing and
// reports the wanted IDs. Any failure is a miss; the one error code read, of
// an open refused to an interface whose path names the device, is only
// remembered to tell the person.
#include "device_presence.h"
#include "hid_search_windows.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

extern "C" {
#include <hidsdi.h>  // declares its functions without a C linkage block
}

#if !defined(_WIN64)
// The record sizes that 32-bit Windows expects.
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28, "interface data record size");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 6, "detail record fixed size");
#endif

namespace {
struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};

// Neither library is imported. An imported DLL that is not a known DLL is
// looked for first in the exe's own folder, and users run the exe from
// wherever they unpacked it, where any file named hid.dll would run with
// their rights. So both are loaded by their full path in the system folder
// (a 32-bit process on 64-bit Windows is sent to SysWOW64 from there). A full
// path rather than LOAD_LIBRARY_SEARCH_SYSTEM32: that flag makes the load
// fail on Vista and 7 without their 2011 loader update. setupapi.dll goes the
// same way rather than count on its being a known DLL on every version.
HMODULE LoadSystemLibrary(const wchar_t* name) {
  wchar_t folder[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  const std::wstring path = std::wstring(folder, length) + L"\\" + name;
  // Its own dependencies are then looked for beside it first.
  return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

template <typename Function>
bool Resolve(HMODULE library, const char* name, Function& function) {
  // Through a plain function pointer: the export's own type is the caller's.
  function =
      reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
  return function != nullptr;
}

// The functions the search calls, under their own names.
struct SystemFunctions {
  decltype(&::HidD_GetHidGuid) HidD_GetHidGuid = nullptr;
  decltype(&::HidD_GetAttributes) HidD_GetAttributes = nullptr;
  decltype(&::SetupDiGetClassDevsW) SetupDiGetClassDevsW = nullptr;
  decltype(&::SetupDiEnumDeviceInterfaces) SetupDiEnumDeviceInterfaces = nullptr;
  decltype(&::SetupDiGetDeviceInterfaceDetailW) SetupDiGetDeviceInterfaceDetailW = nullptr;
  decltype(&::SetupDiDestroyDeviceInfoList) SetupDiDestroyDeviceInfoList = nullptr;
  bool loaded = false;
};

// Whether the last search saw an interface whose path names the device's IDs
// that it was refused, or that another program holds without sharing.
bool& DeviceNotOpened() {
  static bool refused = false;
  return refused;
}

// True when the device path names these IDs, as Windows writes them into it
// ("...#vid_28de&pid_2300...", in either case), and they are the device's.
bool PathNamesTheDevice(const wchar_t* path, std::uint32_t vendor_id, std::uint32_t product_id) {
  if (vendor_id != kVendorId ||
      (product_id != kControllerProductId && product_id != kBootloaderProductId)) {
    return false;
  }
  char wanted[32];
  const int length = std::snprintf(wanted, sizeof wanted, "vid_%04x&pid_%04x",
                                   static_cast<unsigned>(vendor_id),
                                   static_cast<unsigned>(product_id));
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof wanted) return false;
  std::string lower;
  for (const wchar_t* c = path; *c != L'\0'; ++c) {
    const wchar_t w = *c;
    lower.push_back(w >= L'A' && w <= L'Z' ? static_cast<char>(w - L'A' + 'a')
                    : w < 0x80          ? static_cast<char>(w)
                                        : '?');
  }
  return lower.find(wanted) != std::string::npos;
}

// Loaded on the first search and kept for the run: the polls search every
// second. When a library or a function is missing, loaded stays false and
// every search finds nothing.
const SystemFunctions& System() {
  static const SystemFunctions functions = [] {
    SystemFunctions f;
    const HMODULE hid = LoadSystemLibrary(L"hid.dll");
    const HMODULE setupapi = LoadSystemLibrary(L"setupapi.dll");
    f.loaded =
        hid != nullptr && setupapi != nullptr &&
        Resolve(hid, "HidD_GetHidGuid", f.HidD_GetHidGuid) &&
        Resolve(hid, "HidD_GetAttributes", f.HidD_GetAttributes) &&
        Resolve(setupapi, "SetupDiGetClassDevsW", f.SetupDiGetClassDevsW) &&
        Resolve(setupapi, "SetupDiEnumDeviceInterfaces", f.SetupDiEnumDeviceInterfaces) &&
        Resolve(setupapi, "SetupDiGetDeviceInterfaceDetailW", f.SetupDiGetDeviceInterfaceDetailW) &&
        Resolve(setupapi, "SetupDiDestroyDeviceInfoList", f.SetupDiDestroyDeviceInfoList);
    return f;
  }();
  return functions;
}
}  // namespace

bool AttributesMatch(HANDLE device, std::uint32_t vendor_id, std::uint32_t product_id) {
  // All zero before the query, the size field too.
  const SystemFunctions& system = System();
  if (!system.loaded) return false;  // public: never through a null pointer
  HIDD_ATTRIBUTES attributes;
  std::memset(&attributes, 0, sizeof attributes);
  if (system.HidD_GetAttributes(device, &attributes) == FALSE) return false;
  return static_cast<std::uint32_t>(attributes.VendorID) == vendor_id &&
         static_cast<std::uint32_t>(attributes.ProductID) == product_id;
}

bool InterfaceMatches(HDEVINFO device_info_set, SP_DEVICE_INTERFACE_DATA& interface_data,
                      std::uint32_t vendor_id, std::uint32_t product_id) {
  // The size call fails by design; only the size it reports counts, and a
  // call that reports none leaves it at zero.
  DWORD required_size = 0;
  const SystemFunctions& system = System();
  if (!system.loaded) return false;  // public: never through a null pointer
  system.SetupDiGetDeviceInterfaceDetailW(device_info_set, &interface_data, nullptr, 0,
                                          &required_size, nullptr);

  std::unique_ptr<void, FreeDeleter> buffer(std::malloc(required_size));
  if (!buffer) return false;
  // A buffer that cannot hold the size field cannot be handed on either.
  if (required_size == 0 || required_size < sizeof(DWORD)) return false;
  std::memset(buffer.get(), 0, required_size);
  auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.get());
  // The fixed part's size (6 on 32-bit Windows), not the buffer's.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (system.SetupDiGetDeviceInterfaceDetailW(device_info_set, &interface_data, detail,
                                              required_size, nullptr, nullptr) == FALSE) {
    return false;
  }

  // Fails too when another program holds the device exclusively.
  const HANDLE device = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if ((error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) &&
        PathNamesTheDevice(detail->DevicePath, vendor_id, product_id)) {
      DeviceNotOpened() = true;
    }
    return false;
  }
  const bool match = AttributesMatch(device, vendor_id, product_id);
  CloseHandle(device);
  return match;
}

bool FindHidDevice(std::uint32_t vendor_id, std::uint32_t product_id) {
  DeviceNotOpened() = false;
  const SystemFunctions& system = System();
  if (!system.loaded) return false;
  GUID hid_guid;
  system.HidD_GetHidGuid(&hid_guid);
  const HDEVINFO device_info_set = system.SetupDiGetClassDevsW(
      &hid_guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (device_info_set == INVALID_HANDLE_VALUE) return false;

  bool found = false;
  for (DWORD member_index = 0;; ++member_index) {
    SP_DEVICE_INTERFACE_DATA interface_data;
    std::memset(&interface_data, 0, sizeof interface_data);
    interface_data.cbSize = sizeof interface_data;
    // False past the last interface, and on any other failure: either ends it.
    if (system.SetupDiEnumDeviceInterfaces(device_info_set, nullptr, &hid_guid, member_index,
                                           &interface_data) == FALSE) {
      break;
    }
    if (InterfaceMatches(device_info_set, interface_data, vendor_id, product_id)) {
      found = true;
      break;
    }
  }
  system.SetupDiDestroyDeviceInfoList(device_info_set);
  return found;
}

std::string DeviceNotOpenedNotice() { return DeviceNotOpened() ? kDeviceNotOpenedNotice : ""; }

void PauseMilliseconds(unsigned milliseconds) { Sleep(milliseconds); }
