// The port list: SetupAPI's Ports class (friendly name, hardware id, instance
// id, and from them the USB ids and serial number), then every other COMn DOS
// device name present, which covers ports SetupAPI does not know.
// windows.h (through the internal header) before the SetupAPI headers.
#include "platform/win32/win32_internal.h"
// clang-format off
#include <cfgmgr32.h>
#include <setupapi.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "platform/win32/win32_platform.h"

namespace platform::win32 {
namespace {

// GUID_DEVCLASS_PORTS, spelled out so no header has to define GUIDs here.
const GUID kPortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
// DEVPKEY_Device_BusReportedDeviceDesc: the product string the USB device reports.
const DEVPROPKEY kBusReportedDescription = {
    {0x540b947e, 0x8b40, 0x45bc, {0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, 0xa2}}, 4};

// "COM" + 1..3 digits, any case, for a port 0..255; -1 for any other name.
int comNumber(const char* name) {
  if (_strnicmp(name, "COM", 3) != 0) return -1;
  const char* digits = name + 3;
  const std::size_t length = std::strlen(digits);
  if (length == 0 || length > 3) return -1;
  int number = 0;
  for (const char* d = digits; *d != '\0'; ++d) {
    if (*d < '0' || *d > '9') return -1;
    number = number * 10 + (*d - '0');
  }
  return number <= 255 ? number : -1;
}

std::string upperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The 4 hex digits after `key` ("VID_"), lower case; empty when there are none.
std::string hexAfter(const std::string& id, const char* key) {
  const std::size_t at = upperCase(id).find(key);
  if (at == std::string::npos) return {};
  std::string digits = id.substr(at + std::strlen(key), 4);
  if (digits.size() != 4) return {};
  for (char& c : digits) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return {};
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return digits;
}

// An instance id's last part is the device's serial number only when the
// device gave one; Windows makes up ids with '&' in them for those that did not.
std::string serialFromUsbInstance(const std::string& instanceId) {
  const std::size_t slash = instanceId.rfind('\\');
  if (slash == std::string::npos) return {};
  std::string last = instanceId.substr(slash + 1);
  return last.find('&') == std::string::npos ? last : std::string();
}

std::string property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD which) {
  char buffer[1024] = {};
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyA(
          set, &device, which, &type, reinterpret_cast<BYTE*>(buffer), sizeof buffer - 2, nullptr))
    return {};
  return buffer;  // of a list (REG_MULTI_SZ), the first
}

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size - 1));
  return out;
}

std::string busReportedDescription(HDEVINFO set, SP_DEVINFO_DATA& device) {
  wchar_t buffer[512] = {};
  DEVPROPTYPE type = 0;
  if (!SetupDiGetDevicePropertyW(set, &device, &kBusReportedDescription, &type,
                                 reinterpret_cast<BYTE*>(buffer), sizeof buffer - sizeof(wchar_t),
                                 nullptr, 0) ||
      type != DEVPROP_TYPE_STRING)
    return {};
  return utf8(buffer);
}

// A composite device's interface (USB\VID_..&PID_..&MI_01\...) carries no
// serial number; its parent, the device itself, does.
std::string parentInstanceId(SP_DEVINFO_DATA& device) {
  DEVINST parent = 0;
  char id[MAX_DEVICE_ID_LEN + 1] = {};
  if (CM_Get_Parent(&parent, device.DevInst, 0) != CR_SUCCESS) return {};
  if (CM_Get_Device_IDA(parent, id, sizeof id - 1, 0) != CR_SUCCESS) return {};
  return id;
}

std::string portName(HDEVINFO set, SP_DEVINFO_DATA& device) {
  HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return {};
  char name[64] = {};
  DWORD size = sizeof name - 1;
  DWORD type = 0;
  const LONG result =
      RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
  RegCloseKey(key);
  return result == ERROR_SUCCESS && type == REG_SZ ? std::string(name) : std::string();
}

void addSetupApiPorts(std::map<int, PortInfo>& ports) {
  HDEVINFO set = SetupDiGetClassDevsA(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    PortInfo port;
    port.name = portName(set, device);
    const int number = comNumber(port.name.c_str());
    if (number < 0) continue;  // a printer port (the class holds LPTn too)
    port.name = "COM" + std::to_string(number);
    char instance[MAX_DEVICE_ID_LEN + 1] = {};
    if (SetupDiGetDeviceInstanceIdA(set, &device, instance, sizeof instance - 1, nullptr))
      port.instanceId = instance;
    port.hardwareId = property(set, device, SPDRP_HARDWAREID);
    port.manufacturer = property(set, device, SPDRP_MFG);
    port.product = busReportedDescription(set, device);
    port.location = property(set, device, SPDRP_LOCATION_INFORMATION);
    describeUsb(port.hardwareId, port.instanceId, parentInstanceId(device), port);
    std::string friendly = property(set, device, SPDRP_FRIENDLYNAME);
    if (friendly.empty()) friendly = property(set, device, SPDRP_DEVICEDESC);
    // "USB Serial Port (COM5)": the name stands first on the line already.
    const std::string suffix = " (" + port.name + ")";
    if (friendly.size() > suffix.size() && upperCase(friendly).ends_with(suffix))
      friendly.resize(friendly.size() - suffix.size());
    port.description = friendly;
    if (!port.product.empty() && port.product != friendly)
      port.description = friendly.empty() ? port.product : friendly + ": " + port.product;
    ports[number] = std::move(port);
  }
  SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

void describeUsb(const std::string& hardwareId, const std::string& instanceId,
                 const std::string& parentId, PortInfo& port) {
  const std::string id = hardwareId.empty() ? instanceId : hardwareId;
  port.vendorId = hexAfter(id, "VID_");
  port.productId = hexAfter(id, "PID_");
  if (port.vendorId.empty() || port.productId.empty()) {
    port.vendorId.clear();
    port.productId.clear();
    return;
  }
  const std::string upper = upperCase(instanceId);
  if (upper.rfind("FTDIBUS\\", 0) == 0) {
    // FTDIBUS\VID_0403+PID_6001+A10K1234A\0000: the serial number with the
    // letter of the chip's port (A, B, ...) after it.
    const std::size_t second = instanceId.find('+', instanceId.find('+') + 1);
    const std::size_t end = instanceId.find('\\', second == std::string::npos ? 0 : second);
    if (second != std::string::npos && end != std::string::npos && end > second + 2)
      port.serialNumber = instanceId.substr(second + 1, end - second - 2);
  } else if (upper.rfind("USB\\", 0) == 0) {
    const bool interface = upper.find("&MI_") != std::string::npos;
    port.serialNumber = serialFromUsbInstance(interface ? parentId : instanceId);
  }
}

std::vector<PortInfo> Win32Platform::listPorts() {
  std::map<int, PortInfo> ports;
  addSetupApiPorts(ports);
  // Every serial port driver, USB adapters included, publishes a COMn DOS
  // device name while the port is present.
  std::vector<char> names(64 * 1024);
  bool listed = false;
  for (;;) {
    if (QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size())) != 0) {
      listed = true;
      break;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() >= (16u << 20)) break;
    names.resize(names.size() * 2);
  }
  if (listed) {
    names.push_back('\0');  // the list ends with two NULs; make sure of one more
    for (const char* name = names.data(); *name != '\0'; name += std::strlen(name) + 1) {
      const int number = comNumber(name);
      if (number >= 0 && !ports.contains(number))
        ports[number].name = "COM" + std::to_string(number);
    }
  }
  std::vector<PortInfo> list;
  for (auto& [number, port] : ports) list.push_back(std::move(port));
  return list;
}

}  // namespace platform::win32
