// The one same-port key and the warning for names the kernel hands out again,
// on made-up port lists; Windows' spellings through its key style.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures.h"
#include "platform/simulated/simulated_platform.h"
#include "ports/kernel_names.h"
#include "ports/key.h"

using platform::SimulatedPlatform;
using ports::KeyStyle;

namespace {

// Every spelling of one COM port is one port; other ports are not it.
TEST(PortKey, WindowsSpellingsOfOneComPortAreOnePort) {
  const SimulatedPlatform os;  // its COM21 is "COM21", as Windows' \\.\COM21 is COM21
  const std::string com21 = ports::portKey("COM21", &os, KeyStyle::Windows);
  for (const char* given : {"COM21", "com21", "21", "021", R"(\\.\COM21)", R"(\\.\com21)",
                            "//./COM21", "//./com21", "COM21:", "com21:"}) {
    EXPECT_EQ(ports::portKey(given, &os, KeyStyle::Windows), com21) << given;
    // The station file's own check, before any platform is asked.
    EXPECT_EQ(ports::portKey(given, nullptr, KeyStyle::Windows), com21) << given;
  }
  for (const char* other : {"COM2", "COM210", "2", R"(\\.\COM2)", "//./COM12", "x/COM21"})
    EXPECT_NE(ports::portKey(other, &os, KeyStyle::Windows), com21) << other;
}

TEST(PortKey, WindowsDeviceNames) {
  const struct {
    const char* name;
    const char* key;
    const char* device;  // as the device list knows it
  } cases[] = {
      {R"(\\.\COM3)", "COM3", R"(\\.\COM3)"},
      {"//./com3", "COM3", R"(\\.\COM3)"},
      {R"(/\.\Com3)", "COM3", R"(\\.\COM3)"},
      {"COM3:", "COM3", "COM3:"},
      {R"(\\.\COM003)", "COM3", R"(\\.\COM003)"},
      {R"(\\.\CNCA0)", "CNCA0", R"(\\.\CNCA0)"},
      {R"(C:\ports\a)", R"(C:\PORTS\A)", R"(C:\ports\a)"},
      {"c:/ports/a", R"(C:\PORTS\A)", "c:/ports/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ports::windowsDeviceKey(c.name), c.key) << c.name;
    EXPECT_EQ(ports::deviceNamespaceName(c.name), c.device) << c.name;
  }
}

// usb: and loc: forms are looked up in any case, so they are keyed so.
TEST(PortKey, SelectorsInAnyCaseAreOnePort) {
  const SimulatedPlatform os;
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"usb:0403:6001:AB12", "USB:0403:6001:ab12", true},
      {"usb:0403:6001", "usb:0403:6001:AB12", false},
      {"usb:0403:6001:AB12", "usb:0403:6015:AB12", false},
      {"loc:1-1.2:1.0", "LOC:1-1.2:1.0", true},
      {"loc:1-1.2:1.0", "loc:1-1.3:1.0", false},
      {"auto", "AUTO", true},
      {"COM3", "3x", true},  // read as COM3, as a run reads it
  };
  for (const auto& c : cases)
    for (const KeyStyle style : {KeyStyle::Windows, KeyStyle::Posix})
      EXPECT_EQ(ports::portKey(c.a, &os, style) == ports::portKey(c.b, &os, style), c.same)
          << c.a << " " << c.b;
}

// Every link to one device is one port: by-id, by-path, one's own.
TEST_F(ScratchFolder, PosixLinksToOneDeviceAreOnePort) {
  const SimulatedPlatform os;
  std::filesystem::create_directories("dev/serial/by-id");
  std::filesystem::create_directories("dev/serial/by-path");
  std::ofstream("dev/ttyUSB0").put('\n');
  std::ofstream("dev/ttyUSB1").put('\n');
  std::filesystem::create_symlink("../../ttyUSB0", "dev/serial/by-id/usb-FTDI_A1-if00-port0");
  std::filesystem::create_symlink("../../ttyUSB0", "dev/serial/by-path/pci-0:1.1:1.0-port0");
  std::filesystem::create_symlink("dev/serial/by-path/pci-0:1.1:1.0-port0", "mine");
  const std::string key = ports::portKey("./dev/ttyUSB0", &os, KeyStyle::Posix);
  for (const char* given : {"./dev/ttyUSB0", "dev/./ttyUSB0", "./dev/serial/../ttyUSB0",
                            "./dev/serial/by-id/usb-FTDI_A1-if00-port0",
                            "./dev/serial/by-path/pci-0:1.1:1.0-port0", "./mine"})
    EXPECT_EQ(ports::portKey(given, &os, KeyStyle::Posix), key) << given;
  EXPECT_NE(ports::portKey("./dev/ttyUSB1", &os, KeyStyle::Posix), key);
  // A path that is not there yet is still one path however it is written.
  EXPECT_EQ(ports::portKey("./gone/../later", &os, KeyStyle::Posix),
            ports::portKey("./later", &os, KeyStyle::Posix));
}

// A station's claim is on a port as named: a link's own name is not
// followed, so that a link that leads to the kernel's next device for each
// unit stays one port, while the folders on the way are one however reached.
TEST_F(ScratchFolder, APortAsNamedFollowsItsFoldersButNotItsLastName) {
  const SimulatedPlatform os;
  std::filesystem::create_directories("dev/serial/by-path");
  std::ofstream("dev/ttyUSB0").put('\n');
  std::filesystem::create_symlink("../../ttyUSB0", "dev/serial/by-path/port0");
  std::filesystem::create_symlink("dev/serial", "serial");
  const std::string link = ports::portNameKey("./dev/serial/by-path/port0", os, KeyStyle::Posix);
  EXPECT_EQ(link, std::filesystem::canonical("dev/serial/by-path").string() + "/port0");
  for (const char* given : {"./serial/by-path/port0", "dev/serial/by-path/../by-path/./port0"})
    EXPECT_EQ(ports::portNameKey(given, os, KeyStyle::Posix), link) << given;
  EXPECT_EQ(ports::portNameKey("./dev/ttyUSB0", os, KeyStyle::Posix),
            ports::portKey("./dev/ttyUSB0", &os, KeyStyle::Posix));
  EXPECT_NE(ports::portNameKey("./dev/ttyUSB0", os, KeyStyle::Posix), link);
  // Names that are no path keep their one key.
  for (const char* given : {"usb:0403:6001:A1", "COM3"})
    EXPECT_EQ(ports::portNameKey(given, os, KeyStyle::Posix),
              ports::portKey(given, &os, KeyStyle::Posix))
        << given;
}

platform::PortInfo listed(const char* name) {
  platform::PortInfo p;
  p.name = name;
  return p;
}

platform::PortInfo adapter(const char* name, const char* serial, const char* location,
                           std::vector<std::string> byPath) {
  platform::PortInfo p = listed(name);
  p.vendorId = "0403";
  p.productId = "6001";
  p.serialNumber = serial;
  p.location = location;
  p.byPath = std::move(byPath);
  return p;
}

TEST(ReusedNames, OneWarningEachWithTheStableNameThereIs) {
  SimulatedPlatform os;
  os.ports = {
      adapter("/dev/ttyUSB0", "A1", "1-1.1:1.0", {"/dev/serial/by-path/pci-0:1.1:1.0-port0"}),
      adapter("/dev/ttyUSB1", "B2", "1-1.2:1.0", {}),
      adapter("/dev/ttyACM0", "", "1-1.3:1.0", {}),
      adapter("/dev/ttyS4", "", "", {}),
      listed("/dev/ttyS0"),
  };
  const std::string reused = " is a name the kernel hands out again; ";
  const struct {
    const char* label;
    const char* given;
    std::string warning;  // empty: none
  } cases[] = {
      {"A1", "/dev/ttyUSB0",
       "Warning: A1 (/dev/ttyUSB0)" + reused +
           "name it /dev/serial/by-path/pci-0:1.1:1.0-port0 instead."},
      {"/dev/ttyUSB1", "/dev/ttyUSB1",
       "Warning: /dev/ttyUSB1" + reused + "name it usb:0403:6001:B2 instead."},
      {"A3", "/dev/./ttyACM0",
       "Warning: A3 (/dev/./ttyACM0)" + reused + "name it loc:1-1.3:1.0 instead."},
      {"A4", "/dev/ttyS4", "Warning: A4 (/dev/ttyS4)" + reused + "it has no stable name."},
      {"A5", "/dev/pts/3", "Warning: A5 (/dev/pts/3)" + reused + "it has no stable name."},
      {"A6", "/dev/ttyUSB7", "Warning: A6 (/dev/ttyUSB7)" + reused + "it has no stable name."},
      // A UART's own number, the stable names, and what is looked up by its ids: none.
      {"B1", "/dev/ttyS0", ""},
      {"B2", "/dev/serial/by-path/pci-0:1.1:1.0-port0", ""},
      {"B3", "/dev/serial/by-id/usb-FTDI_A1-if00-port0", ""},
      {"B4", "usb:0403:6001:A1", ""},
      {"B5", "loc:1-1.1:1.0", ""},
      {"B6", "COM1", ""},
      {"B7", "/dev/ttyUSB", ""},
      {"B8", "/dev/pts/ptmx", ""},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> lines = ports::reusedNameWarnings(os, {{c.label, c.given}});
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty()) << c.given << ": " << (lines.empty() ? "" : lines[0]);
    } else {
      ASSERT_EQ(lines.size(), 1U) << c.given;
      EXPECT_EQ(lines[0], c.warning);
    }
  }
}

}  // namespace
