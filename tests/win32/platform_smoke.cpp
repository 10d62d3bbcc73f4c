// Checks of the Win32 platform layer against a real COM port, run under Wine
// (or on Windows) with serial_peer serving the other end of the line. The
// peer answers one-byte commands:
//   'B'  a 7-byte reply at once
//   'S'  a reply in two pieces (3 then 4 bytes) 10 ms apart
//   'E'  echoes the next 256 bytes back
//   'P'  50 bytes that the test then purges unread
// Usage: platform_smoke COMn [--no-console] [--listed COMk]... [--present COMk]...
//                       [--absent COMk]...
//   --no-console  the program has no console: the key wait must not wait
//   --listed      a port the system has, which listPorts must report
//   --present     a port whose device is there, though maybe not listed (under
//                 Wine, a dosdevices link made after Wine started)
//   --absent      a port whose device is not there (a dangling link)
// or:    platform_smoke --key-wait early|late|interrupt
//   on a console where console_peer types a key or Ctrl-C (see keyWait)
// or:    platform_smoke --gate echo|hang|chatty|args|hold [ARG...]
//   a Windows program as a station's gate, run by checkProcesses
// Prints one line per failed check and ends with "N passed, N failed".
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/presence.h"
#include "platform/win32/win32_platform.h"
#include "tests/sha256_vectors.h"

namespace {

// The gate's side: what checkProcesses runs.
int gate(int argc, char** argv) {
  const std::string mode = argv[2];
  if (mode == "echo") {
    char line[256] = {};
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 90;
    line[std::strcspn(line, "\r\n")] = '\0';
    const char* slot = std::getenv("BASELOADER_SLOT");
    std::printf("got %s for %s\n", line, slot != nullptr ? slot : "(unset)");
    return 3;
  }
  if (mode == "hold") {
    // The station's release or check: it holds the unit of the slot named.
    char line[4096];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    const char* slot = std::getenv("BASELOADER_SLOT");
    const char* result = std::getenv("BASELOADER_RESULT");
    if (slot == nullptr || argc < 4 || std::strcmp(argv[3], slot) != 0) return 0;
    std::printf("%s held by the line (%s)\n", slot, result != nullptr ? result : "before");
    return 3;
  }
  if (mode == "hang") {
    Sleep(60'000);
    return 0;
  }
  if (mode == "chatty") {
    const std::string block(65536, 'w');
    for (int i = 0; i < 16; ++i) std::fwrite(block.data(), 1, block.size(), stdout);
    return 0;
  }
  for (int i = 3; i < argc; ++i) std::printf("[%s]", argv[i]);
  std::printf("\n");
  return 0;
}

int passed = 0;
int failed = 0;

void check(bool ok, const std::string& what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    std::printf("FAILED: %s\n", what.c_str());
  }
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char b[4];
  for (std::uint8_t byte : bytes) {
    std::snprintf(b, sizeof b, "%02x ", byte);
    text += b;
  }
  return text;
}

// CNG's SHA-256 against the published vectors.
void checkCrypto(platform::Platform& os) {
  std::size_t count = 0;
  const Sha256Vector* vectors = sha256Vectors(count);
  for (std::size_t i = 0; i < count; ++i) {
    platform::Platform::Digest digest{};
    const std::string& m = vectors[i].message;
    check(os.sha256(reinterpret_cast<const std::uint8_t*>(m.data()), m.size(), digest) &&
              hexOf(digest.data(), digest.size()) == vectors[i].digest,
          "sha256 of " + std::to_string(m.size()) + " bytes");
  }
}

// Two handles on one record file: every write lands at the end, whole.
void checkAppend(platform::Platform& os) {
  const std::string path = "smoke-records.jsonl";
  std::remove(path.c_str());
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fputs("old\n", f);
    std::fclose(f);
  }
  std::string error;
  const platform::Handle a = os.openAppendFile(path, error);
  const platform::Handle b = os.openAppendFile(path, error);
  check(a != platform::kInvalidHandle && b != platform::kInvalidHandle, "append opens: " + error);
  check(os.appendToFile(a, "one\n", error) && os.appendToFile(b, "two\n", error) &&
            os.appendToFile(a, "three\n", error),
        "appends written");
  os.closeAppendFile(a);
  os.closeAppendFile(b);
  std::string all;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[64];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    all.assign(buffer, n);
    std::fclose(f);
  }
  check(all == "old\none\ntwo\nthree\n", "appends at the end, in order: '" + all + "'");
  std::remove(path.c_str());

  // A last line another program left open: the record starts a line of its own.
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fputs("{\"old\":1}", f);
    std::fclose(f);
  }
  const platform::Handle c = os.openAppendFile(path, error);
  check(c != platform::kInvalidHandle && os.appendToFile(c, "{\"new\":2}\n", error),
        "append after an unended line: " + error);
  os.closeAppendFile(c);
  all.clear();
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[64];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    all.assign(buffer, n);
    std::fclose(f);
  }
  check(all == "{\"old\":1}\n{\"new\":2}\n", "a newline before the record: '" + all + "'");
  std::remove(path.c_str());
  check(os.openAppendFile("no\\such\\folder\\r.jsonl", error) == platform::kInvalidHandle,
        "append open of a missing folder fails");

  // Rotated: the name no longer names the open file, before and after a new
  // file takes it.
  const std::string rotated = path + ".1";
  std::remove(rotated.c_str());
  const platform::Handle d = os.openAppendFile(path, error);
  check(d != platform::kInvalidHandle && os.namesAppendFile(path, d),
        "an open record file is named by its path: " + error);
  check(std::rename(path.c_str(), rotated.c_str()) == 0 && !os.namesAppendFile(path, d),
        "a record file renamed away is no longer named by its path");
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) std::fclose(f);
  check(!os.namesAppendFile(path, d), "a new file of that name is not the open one");
  check(os.namesAppendFile(rotated, d), "the rotated name names the open file");
  os.closeAppendFile(d);
  std::remove(path.c_str());
  std::remove(rotated.c_str());
}

// A small file read whole by its UTF-8 name (a station file), also beyond
// the ANSI code page; what is no file is refused unread, never waited on.
void checkReadFile() {
  const std::wstring wide = std::wstring{0x0441, 0x0442} + L".toml";
  const std::string name = "\xD1\x81\xD1\x82.toml";  // the same, in UTF-8
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  check(h != INVALID_HANDLE_VALUE && WriteFile(h, "[station]\n", 10, &written, nullptr) &&
            written == 10,
        "a file by a Cyrillic name made");
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  std::string text;
  std::string error;
  check(platform::readFileStart(name, 100, text, error) && text == "[station]\n",
        "read by its UTF-8 name: '" + text + "' " + error);
  check(platform::readFileStart(name, 4, text, error) && text == "[stat",
        "read to one byte past the most: '" + text + "'");
  DeleteFileW(wide.c_str());
  check(!platform::readFileStart(name, 100, text, error) && !error.empty(),
        "a missing file is not read");
  const std::wstring folder{0x0441, 0x0442};
  CreateDirectoryW(folder.c_str(), nullptr);
  check(!platform::readFileStart("\xD1\x81\xD1\x82", 100, text, error) && error == "it is a folder",
        "a folder is not read: " + error);
  RemoveDirectoryW(folder.c_str());
  check(!platform::readFileStart("NUL", 100, text, error) && error == "it is a device, not a file",
        "NUL is not read: " + error);
  // A pipe whose server never writes: a read would wait for it.
  HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\baseloader-smoke-station", PIPE_ACCESS_OUTBOUND,
                                 PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
  check(pipe != INVALID_HANDLE_VALUE &&
            !platform::readFileStart(R"(\\.\pipe\baseloader-smoke-station)", 100, text, error) &&
            error == "it is a pipe, not a file",
        "a pipe is not read: " + error);
  if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
}

void checkNames(platform::Platform& os) {
  const struct {
    int port;
    const char* name;
  } cases[] = {{0, "\\\\.\\COM0"},     {1, "\\\\.\\COM1"}, {9, "\\\\.\\COM9"}, {10, "\\\\.\\COM10"},
               {255, "\\\\.\\COM255"}, {256, ""},          {-1, ""},           {257, ""}};
  for (const auto& c : cases) {
    check(os.comDeviceName(c.port) == c.name, "comDeviceName(" + std::to_string(c.port) + ")");
  }
}

void checkKeyClassification() {
  using platform::win32::isKeyPress;
  const struct {
    bool down;
    char character;
    std::uint16_t key;
    bool expected;
    const char* what;
  } cases[] = {
      {true, 'a', 'A', true, "letter"},
      {true, '\r', VK_RETURN, true, "Enter"},
      {true, 27, VK_ESCAPE, true, "Esc"},
      {false, 'a', 'A', false, "key release"},
      {true, 0, VK_SHIFT, false, "Shift alone"},
      {true, 0, VK_CONTROL, false, "Ctrl alone"},
      {true, 0, VK_MENU, false, "Alt alone"},
      {true, 0, VK_CAPITAL, false, "Caps Lock"},
      {true, 0, VK_LWIN, false, "Windows key"},
      {true, 0, VK_UP, true, "arrow up"},
      {true, 0, VK_DELETE, true, "Delete"},
      {true, 0, VK_F1, true, "F1"},
      {true, 0, VK_F12, true, "F12"},
  };
  for (const auto& c : cases) {
    check(isKeyPress(c.down, c.character, c.key) == c.expected,
          std::string("isKeyPress: ") + c.what);
  }

  using platform::win32::isRemovalError;
  check(isRemovalError(ERROR_GEN_FAILURE), "removal: ERROR_GEN_FAILURE");
  check(isRemovalError(ERROR_BAD_COMMAND), "removal: ERROR_BAD_COMMAND");
  check(isRemovalError(ERROR_ACCESS_DENIED), "removal: ERROR_ACCESS_DENIED");
  check(isRemovalError(ERROR_DEVICE_NOT_CONNECTED), "removal: ERROR_DEVICE_NOT_CONNECTED");
  check(!isRemovalError(ERROR_OPERATION_ABORTED), "removal: not ERROR_OPERATION_ABORTED alone");
  check(!isRemovalError(ERROR_SUCCESS), "removal: not ERROR_SUCCESS");
}

void checkSettingsText(platform::Platform& os) {
  platform::LineSettings s;
  check(os.buildSettings("baud=57600 parity=N data=8 stop=1", s), "settings text accepted");
  check(s.baud == 57600 && s.dataBits == 8 && s.parity == platform::Parity::None && s.stopBits == 1,
        "57600 8N1 carried over");
  platform::LineSettings e;
  check(os.buildSettings("baud=115200 parity=E data=7 stop=2", e), "7E2 text accepted");
  check(
      e.baud == 115200 && e.dataBits == 7 && e.parity == platform::Parity::Even && e.stopBits == 2,
      "115200 7E2 carried over");
  platform::LineSettings untouched;
  untouched.baud = 1234;
  check(!os.buildSettings("baud=57600 parity=Q", untouched), "bad parity rejected");
  check(untouched.baud == 1234, "a rejected text leaves the settings alone");
}

void checkOpenErrors(platform::Platform& os) {
  const platform::Handle h = os.openDevice("\\\\.\\COM201");
  check(h == platform::kInvalidHandle, "a missing port does not open");
  check(os.lastOpenError().named == "COM201 does not exist",
        "missing port reason: \"" + os.lastOpenError().named + "\"");
  check(os.lastOpenError().alone == "does not exist",
        "missing port reason alone: \"" + os.lastOpenError().alone + "\"");
  check(!os.close(platform::kInvalidHandle), "close of the invalid handle closes nothing");
}

// A port is there by the system's device list (QueryDosDevice), never by
// opening it: every port the list shows, and not a COM name nothing maps.
// Under Wine, a dosdevices link made after Wine started (COM12's here) is
// not in that list but is there by Wine's look at the link's target; a link
// that leads nowhere is not.
void checkPresence(platform::Platform& os, int port, const std::vector<std::string>& present,
                   const std::vector<std::string>& absent) {
  std::vector<platform::WatchedPort> watched;
  std::vector<bool> there;
  for (const platform::PortInfo& info : os.listPorts()) {
    watched.push_back({"\\\\.\\" + info.name, {}});
    there.push_back(true);
  }
  std::vector<std::string> more = present;
  more.push_back("COM" + std::to_string(port));
  for (const std::string& name : more) {
    watched.push_back({"\\\\.\\" + name, {}});
    there.push_back(true);
  }
  for (const std::string& name : absent) {
    watched.push_back({"\\\\.\\" + name, {}});
    there.push_back(false);
  }
  watched.push_back({"\\\\.\\COM201", {}});
  there.push_back(false);
  for (std::size_t i = 0; i < watched.size(); ++i)
    check(platform::devicePresent(watched[i].device) == there[i],
          std::string(there[i] ? "present: " : "not present: ") + watched[i].device);
  auto watch = platform::watchPresence(watched);
  check(watch->source() == platform::PresenceSource::Polling, "presence: polled");
  for (std::size_t i = 0; i < watched.size(); ++i)
    check(watch->present(i) == there[i], "presence watch: " + watched[i].device);
  check(watch->wait(std::chrono::milliseconds(300)).empty(), "presence watch: nothing changes");
}

struct Timed {
  platform::ReadResult result;
  std::uint64_t ms;
};

Timed timedRead(platform::Platform& os, platform::Handle h, std::uint8_t* into, std::uint32_t max) {
  const std::uint64_t start = os.nowMs();
  Timed t;
  t.result = os.read(h, into, max);
  t.ms = os.nowMs() - start;
  return t;
}

void checkLine(platform::Platform& os, int port) {
  const std::string name = os.comDeviceName(port);
  const platform::Handle h = os.openDevice(name);
  check(h != platform::kInvalidHandle, "open " + name + ": " + os.lastOpenError().named);
  if (h == platform::kInvalidHandle) return;

  platform::LineSettings s;
  os.buildSettings("baud=57600 parity=N data=8 stop=1", s);
  s.dtr = platform::LineControl::Disable;
  s.rts = platform::LineControl::Disable;
  check(os.setSettings(h, s), "settings applied");
  check(os.setTimeouts(h, platform::Timeouts{1, 1, 1, 1, 1}), "timeouts applied");
  os.purge(h);

  std::vector<std::uint8_t> buffer(10000);

  // A silent line: the read waits its whole 1 + 1 x 1000 ms, and is not gone.
  Timed silent = timedRead(os, h, buffer.data(), 1000);
  check(silent.result.count == 0 && !silent.result.lineGone, "silent line reads nothing");
  check(silent.ms >= 950 && silent.ms <= 1300,
        "silent read lasts about 1001 ms (took " + std::to_string(silent.ms) + ")");

  // A burst comes back as soon as the line goes quiet after it.
  const std::uint8_t b = 'B';
  check(os.write(h, &b, 1) == 1, "one byte written");
  Timed burst = timedRead(os, h, buffer.data(), 1000);
  const std::vector<std::uint8_t> reply(buffer.begin(), buffer.begin() + burst.result.count);
  check(reply == std::vector<std::uint8_t>{0x07, 0x80, 0x01, 0x02, 0x00, 0x00, 0x8a},
        "burst bytes: " + hex(reply));
  check(burst.ms < 300, "burst returned promptly (took " + std::to_string(burst.ms) + ")");
  Timed after = timedRead(os, h, buffer.data(), 1000);
  check(after.result.count == 0 && after.ms >= 950, "the read after the burst waits it out");

  // Pieces 10 ms apart are two reads: the 1 ms interval ends the first.
  const std::uint8_t sp = 'S';
  os.write(h, &sp, 1);
  Timed first = timedRead(os, h, buffer.data(), 1000);
  Timed second = timedRead(os, h, buffer.data() + first.result.count, 1000);
  check(first.result.count == 3 && second.result.count == 4,
        "split reply as 3 + 4 (got " + std::to_string(first.result.count) + " + " +
            std::to_string(second.result.count) + ")");

  // Every byte value passes unchanged both ways.
  std::vector<std::uint8_t> all(257);
  all[0] = 'E';
  for (int i = 0; i < 256; ++i) all[i + 1] = static_cast<std::uint8_t>(i);
  check(os.write(h, all.data(), 257) == 257, "257 bytes written");
  std::uint32_t total = 0;
  for (int reads = 0; reads < 10 && total < 256; ++reads) {
    total += os.read(h, buffer.data() + total, 1000).count;
  }
  check(total == 256 && std::memcmp(buffer.data(), all.data() + 1, 256) == 0,
        "all 256 byte values echoed unchanged (" + std::to_string(total) + " bytes)");

  // Purge discards what arrived unread.
  const std::uint8_t p = 'P';
  os.write(h, &p, 1);
  os.sleepMs(300);
  os.purge(h);
  Timed purged = timedRead(os, h, buffer.data(), 1000);
  check(purged.result.count == 0,
        "purge discarded pending input (read " + std::to_string(purged.result.count) + ")");

  check(os.write(h, nullptr, 0) == 0, "an empty write writes nothing");
  check(os.close(h), "port closed");
}

void checkPortList(platform::Platform& os, const std::vector<std::string>& expected) {
  const std::vector<platform::PortInfo> ports = os.listPorts();
  std::string all;
  for (const platform::PortInfo& port : ports) all += port.name + " ";
  for (const std::string& name : expected) {
    bool found = false;
    for (const platform::PortInfo& port : ports) found = found || port.name == name;
    check(found, "listPorts has " + name + " (has: " + all + ")");
  }
  for (std::size_t i = 1; i < ports.size(); ++i) {
    check(std::atoi(ports[i - 1].name.c_str() + 3) < std::atoi(ports[i].name.c_str() + 3),
          "listPorts in order, once each: " + all);
  }
  // What SetupAPI's Ports class knows here, for the log; the rest come from
  // QueryDosDevice and carry nothing but their name.
  int known = 0;
  for (const platform::PortInfo& port : ports) {
    if (port.instanceId.empty()) {
      check(port.description.empty() && port.hardwareId.empty() && !port.isUsb(),
            port.name + " from QueryDosDevice alone has only its name");
      continue;
    }
    ++known;
    std::printf("SetupAPI: %s  description '%s'  hardware id '%s'  instance id '%s'\n",
                port.name.c_str(), port.description.c_str(), port.hardwareId.c_str(),
                port.instanceId.c_str());
  }
  std::printf("listPorts: %zu ports, %d of them from SetupAPI's Ports class\n", ports.size(),
              known);
}

// The USB ids and serial numbers that real Windows drivers put in their ids.
void checkUsbIdentity() {
  const struct {
    const char* hardwareId;
    const char* instanceId;
    const char* parentId;
    const char* vid;
    const char* pid;
    const char* serial;
  } cases[] = {
      // FTDI's own driver: the serial number and the chip's port letter.
      {"FTDIBUS\\COMPORT&VID_0403&PID_6001", "FTDIBUS\\VID_0403+PID_6001+A10K1234A\\0000", "",
       "0403", "6001", "A10K1234"},
      {"FTDIBUS\\COMPORT&VID_0403&PID_6010", "FTDIBUS\\VID_0403+PID_6010+FT4XYZB\\0000", "", "0403",
       "6010", "FT4XYZ"},
      // usbser with the device's own serial number, and with one Windows made up.
      {"USB\\VID_2341&PID_0043&REV_0001", "USB\\VID_2341&PID_0043\\85036313130351E0A1B1", "",
       "2341", "0043", "85036313130351E0A1B1"},
      {"USB\\VID_1A86&PID_7523&REV_0263", "USB\\VID_1A86&PID_7523\\5&2A3B4C5D&0&2", "", "1a86",
       "7523", ""},
      // An interface of a composite device: the serial number is its parent's.
      {"USB\\VID_0483&PID_5740&REV_0200&MI_00", "USB\\VID_0483&PID_5740&MI_00\\6&1234ABCD&0&0000",
       "USB\\VID_0483&PID_5740\\206F37A05748", "0483", "5740", "206F37A05748"},
      // Not USB: a motherboard UART.
      {"ACPI\\PNP0501", "ACPI\\PNP0501\\1", "", "", "", ""},
  };
  for (const auto& c : cases) {
    platform::PortInfo port;
    platform::win32::describeUsb(c.hardwareId, c.instanceId, c.parentId, port);
    check(port.vendorId == c.vid && port.productId == c.pid && port.serialNumber == c.serial,
          std::string("USB identity of ") + c.instanceId + ": got '" + port.vendorId + ":" +
              port.productId + "' serial '" + port.serialNumber + "'");
  }
}

void checkTime(platform::Platform& os) {
  const std::uint64_t start = os.nowMs();
  os.sleepMs(50);
  const std::uint64_t took = os.nowMs() - start;
  check(took >= 45 && took < 500, "sleepMs(50) took " + std::to_string(took));
}

void checkFiles(platform::Platform& os) {
  const char* from = "smoke-new.tmp";
  const char* to = "smoke-old.tmp";
  std::FILE* old = std::fopen(to, "wb");
  std::fputs("old", old);
  std::fclose(old);
  std::remove(from);
  std::FILE* fresh = os.createNewFile(from);
  check(fresh != nullptr, "createNewFile makes a new file");
  if (fresh == nullptr) return;
  check(os.createNewFile(to) == nullptr && errno == EEXIST,
        "createNewFile never opens an existing file");
  std::fputs("new\n", fresh);
  check(os.syncFile(fresh), "syncFile");
  std::fclose(fresh);
  check(os.replaceFile(from, to), "replaceFile over an existing file");
  char text[16] = {};
  std::FILE* in = std::fopen(to, "rb");
  const std::size_t n = in != nullptr ? std::fread(text, 1, sizeof text, in) : 0;
  if (in != nullptr) std::fclose(in);
  check(n == 4 && std::memcmp(text, "new\n", 4) == 0, "replaced file holds the new bytes");
  check(GetFileAttributesA(from) == INVALID_FILE_ATTRIBUTES, "the temporary name is gone");
  check(!os.replaceFile(from, to), "replacing from a missing file fails");
  std::remove(to);
}

// The user types a key or Ctrl-C, either while the program is still busy
// (in a pause: "early", "interrupt") or once it waits ("late"). An early key
// must end the wait at once, a late one end it when typed; the console mode
// is left as it was.
int keyWait(const char* when) {
  platform::Platform& os = platform::systemPlatform();
  const bool interrupt = std::strcmp(when, "interrupt") == 0;
  const bool late = std::strcmp(when, "late") == 0;
  os.catchInterrupts();
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD modeBefore = 0;
  check(in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &modeBefore) != 0, "has a console");
  std::printf("ready\n");
  std::fflush(stdout);

  // A load's pause whose stop any signal ends, as a single-port run's.
  const platform::Stop bySignals(true);
  const std::uint64_t pauseStart = os.nowMs();
  os.pauseMs(interrupt ? 10000 : 2000, &bySignals);
  const std::uint64_t paused = os.nowMs() - pauseStart;
  if (interrupt) {
    check(paused < 8000, "Ctrl-C cut the pause short (" + std::to_string(paused) + " ms)");
    check(os.interruptRequest() == SIGINT,
          "Ctrl-C recorded as SIGINT (" + std::to_string(os.interruptRequest()) + ")");
  } else {
    check(os.interruptRequest() == 0, "no interrupt without Ctrl-C");
  }

  std::printf("waiting\n");
  std::fflush(stdout);
  const std::uint64_t waitStart = os.nowMs();
  const platform::KeyWait outcome = os.waitForKey();
  const std::uint64_t waited = os.nowMs() - waitStart;
  const platform::KeyWait expected =
      interrupt ? platform::KeyWait::Interrupted : platform::KeyWait::Key;
  check(outcome == expected, "key wait outcome " + std::to_string(static_cast<int>(outcome)));
  if (late) {
    // console_peer types 1000 ms after "waiting".
    check(waited >= 700 && waited < 4000,
          "the wait lasts until the key (" + std::to_string(waited) + " ms)");
  } else {
    check(waited < 1000,
          "a key typed before the wait ends it at once (" + std::to_string(waited) + " ms)");
  }
  DWORD modeAfter = 0;
  check(GetConsoleMode(in, &modeAfter) != 0 && modeAfter == modeBefore, "console mode restored");
  CloseHandle(in);

  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

// The final wait with standard output sent to a file (by the caller): the
// prompt must reach the console as well, or the person there, like
// console_peer, never sees why it waits and never types the key.
int finalWait() {
  platform::Platform& os = platform::systemPlatform();
  os.catchInterrupts();
  std::printf("Done... Press any key\n");  // to the file, as the driver prints it
  std::fflush(stdout);
  const platform::KeyWait outcome = os.finalWait("Done... Press any key");
  check(outcome == platform::KeyWait::Key,
        "final wait outcome " + std::to_string(static_cast<int>(outcome)));
  std::fprintf(stderr, "%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace

// A Windows program (this one) as a gate: its exit, output, input and
// environment; a hang ended at the timeout; output past the limit dropped;
// arguments with blanks and quotes as written; a program that is not there.
void checkProcesses(platform::Platform& os) {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  char selfUtf8[MAX_PATH * 3] = {};
  WideCharToMultiByte(CP_UTF8, 0, self, -1, selfUtf8, sizeof selfUtf8, nullptr, nullptr);
  using End = platform::ProcessResult::End;
  platform::ProcessRequest rq;
  rq.argv = {selfUtf8, "--gate", "echo"};
  rq.input = "unit 7\n";
  rq.environment = {{"BASELOADER_SLOT", "A1"}};
  platform::ProcessResult r = os.runProcess(rq, nullptr);
  check(r.end == End::Exited && r.code == 3, "gate: its exit code, " + std::to_string(r.code));
  check(r.output.rfind("got unit 7 for A1", 0) == 0, "gate: input and environment: " + r.output);

  rq.argv = {selfUtf8, "--gate", "hang"};
  rq.input.clear();
  rq.timeoutMs = 500;
  const std::uint64_t start = os.nowMs();
  r = os.runProcess(rq, nullptr);
  check(r.end == End::TimedOut, "gate: a hang ends at the timeout");
  check(os.nowMs() - start < 10'000, "gate: ended soon after its timeout");

  rq.argv = {selfUtf8, "--gate", "chatty"};
  rq.timeoutMs = 30'000;
  r = os.runProcess(rq, nullptr);
  check(r.end == End::Exited && r.code == 0 && r.output.size() == 65536,
        "gate: a megabyte read, 64 KB kept (" + std::to_string(r.output.size()) + ")");

  rq.argv = {selfUtf8, "--gate", "args", "a b", "q\"x", "tail\\", ""};
  r = os.runProcess(rq, nullptr);
  check(r.output.rfind("[a b][q\"x][tail\\][]", 0) == 0, "gate: arguments as written: " + r.output);

  rq.argv = {"C:\\no\\such\\gate.exe"};
  r = os.runProcess(rq, nullptr);
  check(r.end == End::NotStarted && !r.error.empty(), "gate: a missing program never starts");

  platform::Stop stop;
  stop.request(SIGINT);
  rq.argv = {selfUtf8, "--gate", "hang"};
  r = os.runProcess(rq, &stop);
  check(r.end == End::Stopped, "gate: a stop ends it");
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--gate") == 0) return gate(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "--key-wait") == 0) return keyWait(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "--final-wait") == 0) return finalWait();
  if (argc < 2 || std::strncmp(argv[1], "COM", 3) != 0) {
    std::fprintf(stderr,
                 "usage: platform_smoke COMn [--no-console] [--listed COMk]... [--present COMk]... "
                 "[--absent COMk]...\n");
    return 64;
  }
  const int port = std::atoi(argv[1] + 3);
  bool noConsole = false;
  std::vector<std::string> listed, present, absent;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-console") == 0) {
      noConsole = true;
    } else if (std::strcmp(argv[i], "--listed") == 0 && i + 1 < argc) {
      listed.push_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--present") == 0 && i + 1 < argc) {
      present.push_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--absent") == 0 && i + 1 < argc) {
      absent.push_back(argv[++i]);
    } else {
      std::fprintf(stderr, "platform_smoke: unknown argument %s\n", argv[i]);
      return 64;
    }
  }
  platform::Platform& os = platform::systemPlatform();

  checkNames(os);
  checkCrypto(os);
  checkAppend(os);
  checkReadFile();
  checkKeyClassification();
  checkSettingsText(os);
  checkOpenErrors(os);
  checkPresence(os, port, present, absent);
  checkLine(os, port);
  checkPortList(os, listed);
  checkUsbIdentity();
  checkTime(os);
  checkFiles(os);
  checkProcesses(os);
  if (noConsole) {
    const std::uint64_t start = os.nowMs();
    check(os.waitForKey() == platform::KeyWait::NoConsole, "no console: no key wait");
    check(!os.startLiveOutput(), "output not a console: no live board, the line form");
    os.endLiveOutput();
    check(os.nowMs() - start < 500, "no console: returns at once");
  }

  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
