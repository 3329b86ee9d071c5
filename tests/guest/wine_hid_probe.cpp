// Waits until Wine's device list holds a present HID interface with the given
// vendor and product ID, for the guest tests: Wine's HID bus opens a new
// hidraw node at once, but the device reaches the list seconds later, and a
// run must not start before it is there.
// Usage: wine_hid_probe VID PID SECONDS (IDs in hex); exit 0 once found, 1 if
// not within SECONDS.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <setupapi.h>
extern "C" {
#include <hidsdi.h>  // declares its functions without a C linkage block
}

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

bool Present(USHORT vendor, USHORT product) {
  GUID hid_guid;
  HidD_GetHidGuid(&hid_guid);
  const HDEVINFO set =
      SetupDiGetClassDevsW(&hid_guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  SP_DEVICE_INTERFACE_DATA interface_data{sizeof interface_data};
  for (DWORD index = 0;
       !found && SetupDiEnumDeviceInterfaces(set, nullptr, &hid_guid, index, &interface_data);
       ++index) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &interface_data, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
    std::vector<char> buffer(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &interface_data, detail, size, nullptr, nullptr)) {
      continue;
    }
    // The program opens the device for reading and writing; so does the probe.
    const HANDLE device = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) continue;
    HIDD_ATTRIBUTES attributes{sizeof attributes};
    found = HidD_GetAttributes(device, &attributes) && attributes.VendorID == vendor &&
            attributes.ProductID == product;
    CloseHandle(device);
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: wine_hid_probe VID PID SECONDS\n");
    return 2;
  }
  const auto vendor = static_cast<USHORT>(std::strtoul(argv[1], nullptr, 16));
  const auto product = static_cast<USHORT>(std::strtoul(argv[2], nullptr, 16));
  const DWORD deadline = GetTickCount() + 1000 * std::strtoul(argv[3], nullptr, 10);
  do {
    if (Present(vendor, product)) return 0;
    Sleep(200);
  } while (static_cast<LONG>(deadline - GetTickCount()) > 0);
  return 1;
}
