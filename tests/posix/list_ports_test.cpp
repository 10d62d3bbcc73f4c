// Port listing rules, checked against a made-up sysfs tty class tree.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/port_list.h"
#include "platform/posix/posix_platform.h"
#include "ports/selector.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Builds a small copy of the sysfs and /dev folders in a scratch directory and runs the real
// listing code on it, so no serial hardware is needed. Helpers lay out class entries, driver links
// and plain files as nodes; the listing takes the folders as arguments and its result is compared
// with exact names. The fixture derived from it adds USB device folders, udev's links and a
// consoles file, and also runs port selectors against the list. Each test starts from an empty
// tree that the base SetUp makes, so the tree must be set up before any helper is called.
class PosixListPorts : public ::testing::Test {
 protected:
  // The scratch folder is asked for by the test's name without its fixture's, so keep test names
  // distinct across the two fixtures.
  void SetUp() override {
    // One tree per test: ctest runs the tests side by side.
    root_ = posix_test::scratchDir(std::string("posix_list_ports_") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed never reached TearDown; its leftover links would make
    // create_directory_symlink throw here.
    fs::remove_all(root_);
    fs::create_directories(root_ / "class" / "tty");
    fs::create_directories(root_ / "drivers" / "usbserial");
    fs::create_directories(root_ / "dev");
  }
  void TearDown() override { fs::remove_all(root_); }

  // A tty entry; with a driver, the device/driver link points at a real
  // directory. A plain file stands in for the node under /dev.
  void entry(const std::string& name, bool driver, const char* type = nullptr, bool node = true) {
    const fs::path dir = root_ / "class" / "tty" / name;
    fs::create_directories(dir);
    if (driver) {
      fs::create_directories(dir / "device");
      // Throws if the link exists, so a name can be given a driver only once per tree.
      fs::create_directory_symlink(root_ / "drivers" / "usbserial", dir / "device" / "driver");
    }
    // With a null type no file is written, as for a USB tty. The temporary stream closes at the
    // end of the statement, so the text is on disk before the listing reads it.
    if (type != nullptr) std::ofstream(dir / "type") << type << "\n";
    if (node) std::ofstream(root_ / "dev" / name) << "";
  }

  std::vector<std::string> list() {
    std::vector<std::string> names;
    for (const platform::PortInfo& p :
         platform::listPortsIn((root_ / "class" / "tty").string(), dev()))
      names.push_back(p.name);
    return names;
  }
  std::string dev() const { return (root_ / "dev").string(); }

  fs::path root_;
};

// Five entries drop out: ttyS1 for its type 0, tty1 and console for having no driver, ttyUSB1 for
// having no node, and ttyS3 for a device folder without a driver link. The order expected is by
// name with the number compared as a number: ttyS2 comes before ttyS10, which plain text order
// would reverse.
TEST_F(PosixListPorts, ListsTtysWithADriverAndSkipsEmptyUartSlots) {
  entry("ttyUSB0", true);
  entry("ttyACM0", true);
  entry("ttyS0", true, "4");
  entry("ttyS1", true, "0");  // serial8250 slot with no UART
  entry("ttyS2", true, "4");
  entry("ttyS10", true, "4");
  entry("tty1", false);
  entry("console", false);
  entry("ttyUSB1", true, nullptr, false);  // the host's adapter, seen from a container
  fs::create_directories(root_ / "class" / "tty" / "ttyS3" / "device");  // device, no driver
  std::ofstream(root_ / "dev" / "ttyS3") << "";
  const std::string d = dev();
  EXPECT_EQ(list(), (std::vector<std::string>{d + "/ttyACM0", d + "/ttyS0", d + "/ttyS2",
                                              d + "/ttyS10", d + "/ttyUSB0"}));
}

// A bench as sysfs shows it: two identical FTDI adapters that differ only in
// serial number and where they are plugged in, an Arduino (CDC ACM, no serial
// number), and the board's UART, which is the system console.
class PosixPortIdentity : public PosixListPorts {
 protected:
  void SetUp() override {
    // Has to come first: it wipes the whole tree, and would take anything made earlier with it.
    PosixListPorts::SetUp();
    fs::create_directories(root_ / "drivers" / "ftdi_sio");
    fs::create_directories(root_ / "drivers" / "cdc_acm");
    fs::create_directories(root_ / "drivers" / "serial8250");
    fs::create_directories(root_ / "dev" / "serial" / "by-id");
    fs::create_directories(root_ / "dev" / "serial" / "by-path");
    usbDevice("1-2", "0403", "6001", "FTDI", "FT232R USB UART", "A1");
    usbDevice("1-3", "0403", "6001", "FTDI", "FT232R USB UART", "B2");
    // The empty product and the null serial leave those two files out, so the listing has to cope
    // with attributes that are absent.
    usbDevice("1-4", "2341", "0043", "Arduino (www.arduino.cc)", "", nullptr);
    usbSerial("ttyUSB0", "1-2");
    usbSerial("ttyUSB1", "1-3");
    acm("ttyACM0", "1-4");
    // Made without a driver because entry() would link usbserial; the lines below add the device
    // folder and the serial8250 link by hand.
    entry("ttyS0", false, "4");
    fs::create_directories(root_ / "class" / "tty" / "ttyS0" / "device");
    fs::create_directory_symlink(root_ / "drivers" / "serial8250",
                                 root_ / "class" / "tty" / "ttyS0" / "device" / "driver");
    std::ofstream(root_ / "consoles") << "ttyS0                -W- (EC p a)    4:64\n"
                                         "tty0                 -WU (E  p  )    4:1\n";
  }

  fs::path usbDir(const std::string& device) const {
    return root_ / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / device;
  }
  // Only serial may be null; product is dereferenced, so pass "" to leave its file out.
  void usbDevice(const std::string& device, const char* vid, const char* pid,
                 const char* manufacturer, const char* product, const char* serial) {
    const fs::path d = usbDir(device);
    // The interface folder, such as 1-2/1-2:1.0, has the name that the loc: selector uses. acm()
    // puts its driver link straight into it, so this call must come before acm().
    fs::create_directories(d / (device + ":1.0"));
    std::ofstream(d / "idVendor") << vid << "\n";
    std::ofstream(d / "idProduct") << pid << "\n";
    std::ofstream(d / "manufacturer") << manufacturer << "\n";
    if (*product != '\0') std::ofstream(d / "product") << product << "\n";
    if (serial != nullptr) std::ofstream(d / "serial") << serial << "\n";
    std::ofstream(d / (device + ":1.0") / "bInterfaceNumber") << "00\n";
  }
  // A usb-serial port: a device of its own under the interface.
  void usbSerial(const std::string& tty, const std::string& device) {
    // For ttyUSB0 this is 1-2/1-2:1.0/ttyUSB0, one level below the interface, yet the location
    // expected is still 1-2:1.0.
    const fs::path port = usbDir(device) / (device + ":1.0") / tty;
    fs::create_directories(port);
    fs::create_directory_symlink(root_ / "drivers" / "ftdi_sio", port / "driver");
    classLink(tty, port);
    stableNames(tty, device);
  }
  // A CDC ACM port: the tty's device is the interface itself.
  void acm(const std::string& tty, const std::string& device) {
    const fs::path interface = usbDir(device) / (device + ":1.0");
    fs::create_directory_symlink(root_ / "drivers" / "cdc_acm", interface / "driver");
    classLink(tty, interface);
  }
  void classLink(const std::string& tty, const fs::path& device) {
    fs::create_directories(root_ / "class" / "tty" / tty);
    fs::create_directory_symlink(device, root_ / "class" / "tty" / tty / "device");
    std::ofstream(root_ / "dev" / tty) << "";
  }
  // What udev makes: relative links, by-path twice on newer systems.
  void stableNames(const std::string& tty, const std::string& device) {
    // Knows just the two FTDI adapters: any device other than 1-2 is given serial B2.
    const std::string serial = device == "1-2" ? "A1" : "B2";
    // Drops the bus prefix: "1-3" becomes "3", which gives pci-0000:00:14.0-usb-0:3:1.0-port0.
    const std::string port = device.substr(2);
    // Made again here because the replug test deletes dev/serial before it calls usbSerial().
    fs::create_directories(root_ / "dev" / "serial" / "by-id");
    fs::create_directories(root_ / "dev" / "serial" / "by-path");
    fs::create_symlink("../../" + tty, root_ / "dev" / "serial" / "by-id" /
                                           ("usb-FTDI_FT232R_USB_UART_" + serial + "-if00-port0"));
    for (const char* kind : {"usb", "usbv2"})
      fs::create_symlink("../../" + tty, root_ / "dev" / "serial" / "by-path" /
                                             ("pci-0000:00:14.0-" + std::string(kind) +
                                              "-0:" + port + ":1.0-port0"));
  }
  // Reads the tree afresh at each call, so a test can change the tree and see the effect in the
  // next resolve().
  std::vector<platform::PortInfo> ports() {
    return platform::listPortsIn((root_ / "class" / "tty").string(), dev(),
                                 (root_ / "consoles").string());
  }
  // Gives the port's name only for exactly one match; no match and several matches both come back
  // as "none: " and the reason.
  std::string resolve(const char* argument) {
    PortSelector selector;
    std::string error;
    EXPECT_TRUE(parsePortSelector(argument, selector, error)) << error;
    const PortMatch m = matchPorts(ports(), selector, argument);
    return m.matches.size() == 1 ? m.matches[0].name : "none: " + m.reason;
  }
};

TEST_F(PosixPortIdentity, EachPortWithWhatSysfsAndDevSerialKnow) {
  const std::string d = dev();
  const std::vector<platform::PortInfo> list = ports();
  // Stops the test on a wrong count, since the checks below index up to list[3].
  ASSERT_EQ(list.size(), 4u);
  const std::string byId = d + "/serial/by-id/usb-FTDI_FT232R_USB_UART_";
  const std::string byPath = d + "/serial/by-path/pci-0000:00:14.0-";
  EXPECT_EQ(
      portListText(list),
      d + "/ttyACM0  Arduino (www.arduino.cc)  usb 2341:0043  loc:1-4:1.0\n" +  //
          d + "/ttyS0    16550A UART  console\n" +                              //
          d + "/ttyUSB0  FTDI FT232R USB UART  usb 0403:6001  serial A1  loc:1-2:1.0  by-id " +
          byId + "A1-if00-port0  by-path " + byPath + "usb-0:2:1.0-port0  by-path " + byPath +
          "usbv2-0:2:1.0-port0\n" +  //
          d + "/ttyUSB1  FTDI FT232R USB UART  usb 0403:6001  serial B2  loc:1-3:1.0  by-id " +
          byId + "B2-if00-port0  by-path " + byPath + "usb-0:3:1.0-port0  by-path " + byPath +
          "usbv2-0:3:1.0-port0\n");
  EXPECT_EQ(list[0].location, "1-4:1.0");
  EXPECT_EQ(list[0].serialNumber, "");
  EXPECT_EQ(list[2].location, "1-2:1.0");
  EXPECT_EQ(list[3].location, "1-3:1.0");
  EXPECT_EQ(list[3].manufacturer, "FTDI");
  EXPECT_EQ(list[3].product, "FT232R USB UART");
  EXPECT_TRUE(list[1].console);
  EXPECT_FALSE(list[1].isUsb());
  EXPECT_FALSE(list[2].console);
}

TEST_F(PosixPortIdentity, UsbAndAutoArgumentsFollowTheAdapterAcrossRenumbering) {
  const std::string d = dev();
  EXPECT_EQ(resolve("usb:0403:6001:B2"), d + "/ttyUSB1");
  EXPECT_EQ(resolve("usb:2341:0043"), d + "/ttyACM0");
  EXPECT_EQ(resolve("usb:0403:6001"),
            "none: usb:0403:6001 matches more than one port: " + d +
                "/ttyUSB0 (usb:0403:6001:A1), " + d +
                "/ttyUSB1 (usb:0403:6001:B2); name one with usb:VVVV:PPPP:SERIAL");
  EXPECT_EQ(
      resolve("usb:0403:6001:C3").rfind("none: usb:0403:6001:C3: no USB serial port matches", 0),
      0u);
  EXPECT_EQ(resolve("auto").rfind("none: auto: more than one USB serial port: ", 0), 0u);
  EXPECT_EQ(resolve("loc:1-3:1.0"), d + "/ttyUSB1");
  EXPECT_EQ(resolve("loc:1-4:1.0"), d + "/ttyACM0");

  // Replugged the other way round: B2 is ttyUSB0 now, and the Arduino is gone.
  for (const char* tty : {"ttyUSB0", "ttyUSB1", "ttyACM0"}) {
    // Removes the device link but not the folder it points to, which is why the port folders under
    // the interfaces are deleted separately below.
    fs::remove_all(root_ / "class" / "tty" / tty);
    fs::remove(root_ / "dev" / tty);
  }
  // The by-id name holds the serial, not the tty, so B2's old link would collide with the one
  // usbSerial() makes next.
  fs::remove_all(root_ / "dev" / "serial");
  fs::remove_all(usbDir("1-2") / "1-2:1.0" / "ttyUSB0");
  fs::remove_all(usbDir("1-3") / "1-3:1.0" / "ttyUSB1");
  usbSerial("ttyUSB0", "1-3");
  EXPECT_EQ(resolve("usb:0403:6001:B2"), d + "/ttyUSB0");
  // The argument that was ambiguous above now has one match: the folder of 1-2 is still there, but
  // no tty belongs to it.
  EXPECT_EQ(resolve("usb:0403:6001"), d + "/ttyUSB0");
  EXPECT_EQ(resolve("auto"), d + "/ttyUSB0");
  // The socket keeps its name whichever adapter sits in it.
  EXPECT_EQ(resolve("loc:1-3:1.0"), d + "/ttyUSB0");
  // The ports present are named in the form that was asked for: loc: here, usb: with the serial in
  // the next check.
  EXPECT_EQ(resolve("loc:1-2:1.0"), "none: loc:1-2:1.0: no USB serial port matches; present: " + d +
                                        "/ttyUSB0 (loc:1-3:1.0)");
  EXPECT_EQ(resolve("usb:0403:6001:A1"),
            "none: usb:0403:6001:A1: no USB serial port matches; present: " + d +
                "/ttyUSB0 (usb:0403:6001:B2)");

  // The node in dev stays behind; without its class entry the port is no longer listed.
  fs::remove_all(root_ / "class" / "tty" / "ttyUSB0");
  EXPECT_EQ(resolve("auto"), "none: auto: no USB serial port is present");
}

TEST_F(PosixListPorts, NoneFoundGivesAnEmptyList) {
  entry("tty0", false);
  entry("ttyS0", true, "0");
  EXPECT_TRUE(list().empty());
  // A class folder that does not exist gives an empty list too, not an exception.
  EXPECT_TRUE(platform::listPortsIn((root_ / "missing").string(), dev()).empty());
}

}  // namespace

namespace {

TEST(PosixConsoles, ListedByTheDeviceNumberAtTheLineEnd) {
  const fs::path dir = posix_test::scratchDir("posix_consoles");
  fs::create_directories(dir);
  const fs::path file = dir / "consoles";
  // The tty0 line carries 4:7 here and 4:1 in the fixture above, so a match has to come from the
  // number written on the line, not from the name.
  std::ofstream(file) << "ttyS0                -W- (EC p a)    4:64\n"
                         "tty0                 -WU (E  p  )    4:7\n";
  EXPECT_TRUE(platform::listedAsConsole(file.string(), makedev(4, 64)));
  EXPECT_TRUE(platform::listedAsConsole(file.string(), makedev(4, 7)));
  // One minor number past ttyS0's 4:64, so a match on the major number alone would fail here.
  EXPECT_FALSE(platform::listedAsConsole(file.string(), makedev(4, 65)));
  EXPECT_FALSE(platform::listedAsConsole(file.string(), makedev(188, 0)));
  // A consoles file that cannot be found means "not a console".
  EXPECT_FALSE(platform::listedAsConsole((dir / "none").string(), makedev(4, 64)));
  fs::remove_all(dir);
}

}  // namespace
