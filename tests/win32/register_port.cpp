// Registers a device of the Ports class in SetupAPI, as a driver's installer
// does, so that the port list's SetupAPI side can be checked under Wine,
// which registers none of its own.
// Usage: register_port COMn HARDWARE-ID INSTANCE-ID FRIENDLY-NAME MANUFACTURER
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// clang-format off
#include <setupapi.h>
// clang-format on

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const GUID kPortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// Reads the last error before anything else can change it, and returns 1 so that main can print
// and leave in one statement.
int fail(const char* what) {
  std::fprintf(stderr, "register_port: %s failed (error %lu)\n", what, GetLastError());
  return 1;
}

bool setText(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD which, const std::string& text,
             bool list) {
  // The terminators are part of the stored data, so they must be counted in the size: "ABC" goes
  // in as 4 bytes, or as 5 for a list, whose second zero ends the list itself.
  std::string value = text;
  value.push_back('\0');
  if (list) value.push_back('\0');  // REG_MULTI_SZ
  return SetupDiSetDeviceRegistryPropertyA(set, &device, which,
                                           reinterpret_cast<const BYTE*>(value.data()),
                                           static_cast<DWORD>(value.size())) != FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: register_port COMn HARDWARE-ID INSTANCE-ID FRIENDLY-NAME MANUFACTURER\n");
    // Differs from the 1 of a failed call, so a script can tell wrong usage from a failed
    // registration.
    return 64;
  }
  HDEVINFO set = SetupDiCreateDeviceInfoList(&kPortsClass, nullptr);
  if (set == INVALID_HANDLE_VALUE) return fail("SetupDiCreateDeviceInfoList");
  SP_DEVINFO_DATA device{};
  // SetupAPI checks this size to know the structure's version, so it must be set before the first
  // call.
  device.cbSize = sizeof device;
  // With no creation flags the instance ID is taken as given, not generated. The friendly name
  // serves as the device description too.
  if (!SetupDiCreateDeviceInfoA(set, argv[3], &kPortsClass, argv[4], nullptr, 0, &device))
    return fail("SetupDiCreateDeviceInfo");
  if (!setText(set, device, SPDRP_HARDWAREID, argv[2], true)) return fail("hardware id");
  if (!setText(set, device, SPDRP_FRIENDLYNAME, argv[4], false)) return fail("friendly name");
  if (!setText(set, device, SPDRP_MFG, argv[5], false)) return fail("manufacturer");
  // Until this call the device is only an element of the set in memory. It must come before the
  // key below, which can be created only for a registered device.
  if (!SetupDiRegisterDeviceInfo(set, &device, 0, nullptr, nullptr, nullptr))
    return fail("SetupDiRegisterDeviceInfo");
  HKEY key =
      SetupDiCreateDevRegKeyA(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
  // Failure here is INVALID_HANDLE_VALUE, not a null key.
  if (key == INVALID_HANDLE_VALUE) return fail("SetupDiCreateDevRegKey");
  // The size counts the terminator: "COM5" is 5 bytes.
  const LONG result =
      RegSetValueExA(key, "PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(argv[1]),
                     static_cast<DWORD>(std::strlen(argv[1]) + 1));
  RegCloseKey(key);
  SetupDiDestroyDeviceInfoList(set);
  if (result != ERROR_SUCCESS) return fail("PortName");
  return 0;
}
