// --list's two forms and the usb:/auto port arguments, on port lists made up
// here (the sysfs side is in tests/posix/list_ports_test.cpp).
#include "app/port_list.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ports/selector.h"

using platform::PortInfo;

namespace {

// The description, manufacturer and product are the same whatever ids are passed, even for the
// Arduino's, so ports built here differ only in name, ids and serial. Location, byId and byPath
// stay empty until a test sets them.
PortInfo usbPort(const char* name, const char* vid, const char* pid, const char* serial) {
  PortInfo p;
  p.name = name;
  p.description = "FTDI FT232R USB UART";
  p.manufacturer = "FTDI";
  p.product = "FT232R USB UART";
  p.vendorId = vid;
  p.productId = pid;
  p.serialNumber = serial;
  return p;
}

// No vendor id, product id or serial is set. Such a port has to stay out of usb:, loc: and auto
// matches alike, yet still be printed in the list.
PortInfo uart(const char* name) {
  PortInfo p;
  p.name = name;
  p.description = "16550A UART";
  return p;
}

// Three outcomes are told apart. A whole selector gives its kind and parts, a broken one fails,
// and text that is no selector succeeds with Kind::None, to be taken as a plain port name. So
// "usb:403:6001" fails for its three-digit vendor id, while "autox" passes as a name. Hex ids come
// out in lower case (60aF becomes 60af).
TEST(PortSelector, Forms) {
  struct Case {
    const char* text;
    bool ok;
    PortSelector::Kind kind;
    const char* vid;
    const char* pid;
    const char* serial;
  };
  using K = PortSelector::Kind;
  const Case cases[] = {
      {"usb:0403:6001", true, K::Usb, "0403", "6001", ""},
      {"USB:0403:60aF", true, K::Usb, "0403", "60af", ""},
      {"usb:0403:6001:A10K1234", true, K::Usb, "0403", "6001", "A10K1234"},
      {"usb:0403:6001:A:B", true, K::Usb, "0403", "6001", "A:B"},  // a serial may hold colons
      {"auto", true, K::Auto, "", "", ""},
      {"AUTO", true, K::Auto, "", "", ""},
      {"usb:403:6001", false, K::None, "", "", ""},
      {"usb:0403", false, K::None, "", "", ""},
      {"usb:0403:", false, K::None, "", "", ""},
      {"usb:0403:600g", false, K::None, "", "", ""},
      {"usb:0403:6001:", false, K::None, "", "", ""},
      {"usb:", false, K::None, "", "", ""},
      {"3", true, K::None, "", "", ""},
      {"COM3", true, K::None, "", "", ""},
      {"/dev/serial/by-id/usb-FTDI-if00", true, K::None, "", "", ""},
      {"autox", true, K::None, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PortSelector s;
    std::string error;
    EXPECT_EQ(parsePortSelector(c.text, s, error), c.ok);
    if (!c.ok) {
      // The message has to quote the argument as it was given. The selector's fields are not
      // looked at after a failure here; LocationForm does that for loc:.
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.vendorId, c.vid);
    EXPECT_EQ(s.productId, c.pid);
    EXPECT_EQ(s.serialNumber, c.serial);
  }
}

// What follows the prefix is kept as written, whether in the Linux form or the Windows one with
// its # signs. Without the colon, "loc" is just a name, but "loc:" with nothing after it is an
// error.
TEST(PortSelector, LocationForm) {
  const struct {
    const char* text;
    bool ok;
    PortSelector::Kind kind;
    const char* location;
  } cases[] = {
      {"loc:1-2:1.0", true, PortSelector::Kind::Location, "1-2:1.0"},
      {"LOC:1-1.4.2:1.1", true, PortSelector::Kind::Location, "1-1.4.2:1.1"},
      {"loc:Port_#0002.Hub_#0003", true, PortSelector::Kind::Location, "Port_#0002.Hub_#0003"},
      {"loc:", false, PortSelector::Kind::None, ""},
      {"loc", true, PortSelector::Kind::None, ""},
      {"local", true, PortSelector::Kind::None, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PortSelector s;
    std::string error;
    EXPECT_EQ(parsePortSelector(c.text, s, error), c.ok);
    // Checked for the failing case too: a refused "loc:" has to leave the kind at None and the
    // location empty.
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.location, c.location);
    if (!c.ok) {
      EXPECT_NE(error.find("loc:LOCATION"), std::string::npos) << error;
    }
  }
}

// Two identical adapters that differ only in serial number, an Arduino and a UART.
class Match : public ::testing::Test {
 protected:
  // Parses and then matches against whatever ports_ holds at the time, so a test that wants other
  // ports assigns ports_ first. The raw argument goes along with the selector because the reason
  // starts with it. EXPECT is used since gtest's ASSERT macros cannot return from a function that
  // has a result.
  PortMatch match(const char* argument) {
    PortSelector s;
    std::string error;
    EXPECT_TRUE(parsePortSelector(argument, s, error)) << error;
    return matchPorts(ports_, s, argument);
  }
  // Takes the port by value and returns it, so that it can wrap uart() and usbPort() inside an
  // initializer list.
  static PortInfo at(PortInfo port, const char* location) {
    port.location = location;
    return port;
  }
  // The UART has a location too (Windows gives one to every port): never a candidate.
  std::vector<PortInfo> ports_{at(uart("/dev/ttyS0"), "1-9:1.0"),
                               at(usbPort("/dev/ttyUSB0", "0403", "6001", "A1"), "1-2:1.0"),
                               at(usbPort("/dev/ttyUSB1", "0403", "6001", "B2"), "1-3:1.0"),
                               usbPort("/dev/ttyACM0", "2341", "0043", "")};
};

TEST_F(Match, OneNoneAndSeveral) {
  struct Case {
    const char* argument;
    const char* match;  // nullptr: none or several
    // Pieces that must each occur in the reason; read only when match is nullptr.
    std::vector<const char*> inReason;
  };
  // The ports named in a reason are labelled in the form that was asked for: ids and serial for
  // usb:, location for loc:. The Arduino has neither serial nor location, so it shows as
  // usb:2341:0043 in the first form and as its bare name in the second. A location must match
  // whole: loc:1-2 does not find 1-2:1.0.
  const Case cases[] = {
      {"usb:0403:6001:B2", "/dev/ttyUSB1", {}},
      {"usb:0403:6001:b2", "/dev/ttyUSB1", {}},  // Windows writes serials in capitals
      {"usb:2341:0043", "/dev/ttyACM0", {}},
      {"usb:0403:6001",
       nullptr,
       {"usb:0403:6001 matches more than one port", "/dev/ttyUSB0 (usb:0403:6001:A1)",
        "/dev/ttyUSB1 (usb:0403:6001:B2)", "usb:VVVV:PPPP:SERIAL"}},
      {"usb:0403:6001:C3",
       nullptr,
       {"usb:0403:6001:C3: no USB serial port matches; present: /dev/ttyUSB0 (usb:0403:6001:A1), "
        "/dev/ttyUSB1 (usb:0403:6001:B2), /dev/ttyACM0 (usb:2341:0043)"}},
      {"usb:0403:6015", nullptr, {"no USB serial port matches"}},
      {"auto", nullptr, {"auto: more than one USB serial port", "/dev/ttyACM0 (usb:2341:0043)"}},
      {"loc:1-3:1.0", "/dev/ttyUSB1", {}},
      {"LOC:1-2:1.0", "/dev/ttyUSB0", {}},
      {"loc:1-2",
       nullptr,  // the USB device, not its interface
       {"loc:1-2: no USB serial port matches; present: /dev/ttyUSB0 (loc:1-2:1.0), "
        "/dev/ttyUSB1 (loc:1-3:1.0), /dev/ttyACM0"}},
      {"loc:1-9:1.0", nullptr, {"no USB serial port matches"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    const PortMatch m = match(c.argument);
    if (c.match != nullptr) {
      // ASSERT, as the next line indexes the first match.
      ASSERT_EQ(m.matches.size(), 1u);
      EXPECT_EQ(m.matches[0].name, c.match);
      EXPECT_EQ(m.reason, "");
    } else {
      // Anything but one match counts as failure, whether none or several; the reason's text tells
      // which.
      EXPECT_NE(m.matches.size(), 1u);
      for (const char* part : c.inReason)
        EXPECT_NE(m.reason.find(part), std::string::npos) << m.reason;
      EXPECT_EQ(m.reason.find("/dev/ttyS0"), std::string::npos)
          << "a UART is no candidate: " << m.reason;
    }
  }
}

TEST_F(Match, AutoTakesTheOnlyUsbPortAndNeverAUart) {
  ports_ = {uart("/dev/ttyS0"), usbPort("/dev/ttyUSB3", "0403", "6001", "")};
  PortMatch m = match("auto");
  ASSERT_EQ(m.matches.size(), 1u);
  EXPECT_EQ(m.matches[0].name, "/dev/ttyUSB3");

  // With no USB port at all, the reason ends there, with no list of those present.
  ports_ = {uart("/dev/ttyS0")};
  m = match("auto");
  EXPECT_TRUE(m.matches.empty());
  EXPECT_EQ(m.reason, "auto: no USB serial port is present");
}

// Both ports share one location, so no loc: selector can part them. The advice has to be a name or
// a by-path link, although the serials Q1 and Q2 differ.
TEST_F(Match, OneInterfaceWithSeveralPortsIsNamedByPathNotBySerial) {
  ports_ = {at(usbPort("/dev/ttyUSB0", "0403", "6011", "Q1"), "1-4:1.0"),
            at(usbPort("/dev/ttyUSB1", "0403", "6011", "Q2"), "1-4:1.0")};
  const PortMatch m = match("loc:1-4:1.0");
  EXPECT_EQ(m.matches.size(), 2u);
  EXPECT_EQ(m.reason,
            "loc:1-4:1.0 matches more than one port: /dev/ttyUSB0 (loc:1-4:1.0), /dev/ttyUSB1 "
            "(loc:1-4:1.0); name one by its name or its path under /dev/serial/by-path");
}

// With both serials empty, advice to add one would lead nowhere. The search for "SERIAL" is
// case-sensitive, so the words "serial port" in the reason do not trip it.
TEST_F(Match, IdenticalAdaptersWithoutOwnSerialsAreNamedByPath) {
  ports_ = {usbPort("/dev/ttyUSB0", "1a86", "7523", ""),
            usbPort("/dev/ttyUSB1", "1a86", "7523", "")};
  const PortMatch m = match("usb:1a86:7523");
  EXPECT_EQ(m.matches.size(), 2u);
  EXPECT_EQ(m.reason.find("SERIAL"), std::string::npos) << m.reason;
  EXPECT_NE(m.reason.find("by its name"), std::string::npos) << m.reason;
}

// Rows keep the order given. Names are padded to the longest, here the 13 characters of
// /dev/ttyUSB10, plus two spaces, but COM9 has no fields and so no trailing blanks. The UART's
// location is left out.
TEST(PortListText, NameFirstThenFieldsTwoSpacesApart) {
  PortInfo a = usbPort("/dev/ttyUSB0", "0403", "6001", "A1");
  a.location = "1-2:1.0";
  a.byId = {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0"};
  a.byPath = {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"};
  PortInfo s = uart("/dev/ttyS0");
  s.console = true;
  s.location = "PCI bus 0, device 22, function 3";  // as SetupAPI has it: not a USB location
  PortInfo bare;
  bare.name = "COM9";
  PortInfo odd = usbPort("/dev/ttyUSB10", "0403", "6001", "X\tY");
  // A control character turns into "?", the two spaces shrink to one and the last is dropped.
  // Otherwise a double space inside a value would look like the gap between two fields. The tab in
  // the serial becomes a space.
  odd.description = "Bad\x01  name ";
  EXPECT_EQ(portListText({s, a, bare, odd}),
            "/dev/ttyS0     16550A UART  console\n"
            "/dev/ttyUSB0   FTDI FT232R USB UART  usb 0403:6001  serial A1  loc:1-2:1.0"
            "  by-id /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0"
            "  by-path /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0\n"
            "COM9\n"
            "/dev/ttyUSB10  Bad? name  usb 0403:6001  serial X Y\n");
  EXPECT_EQ(portListText({}), "");
}

// A reader of the JSON can rely on the same members for each port: a missing text is null, a
// missing link list is an empty array and console is a plain boolean.
TEST(PortListJson, EveryMemberAlwaysThere) {
  PortInfo a = usbPort("/dev/ttyUSB0", "0403", "6001", "A1");
  a.location = "1-2:1.0";
  a.byPath = {"/dev/serial/by-path/p1", "/dev/serial/by-path/p2"};
  PortInfo w;
  w.name = "COM5";
  w.description = "USB Serial Port";
  w.hardwareId = "FTDIBUS\\COMPORT&VID_0403&PID_6001";
  w.instanceId = "FTDIBUS\\VID_0403+PID_6001+A1A\\0000";
  // By default nlohmann throws when it dumps a string that is not UTF-8. One odd serial must not
  // cost the whole list, so the output still has to parse and hold some string here.
  w.serialNumber = "\xff\xfe";  // not UTF-8
  w.console = true;
  const nlohmann::json j = nlohmann::json::parse(portListJson({a, w}));
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 2u);
  for (const auto& e : j) {
    for (const char* key :
         {"name", "description", "manufacturer", "product", "vid", "pid", "serial", "location",
          "by_id", "by_path", "hardware_id", "instance_id", "console"})
      EXPECT_TRUE(e.contains(key)) << key;
    // Together with the names checked above, the count rules out any extra member.
    EXPECT_EQ(e.size(), 13u);
  }
  EXPECT_EQ(j[0]["name"], "/dev/ttyUSB0");
  EXPECT_EQ(j[0]["vid"], "0403");
  EXPECT_EQ(j[0]["pid"], "6001");
  EXPECT_EQ(j[0]["serial"], "A1");
  EXPECT_EQ(j[0]["location"], "1-2:1.0");
  EXPECT_EQ(j[0]["by_id"], nlohmann::json::array());
  EXPECT_EQ(j[0]["by_path"], nlohmann::json({"/dev/serial/by-path/p1", "/dev/serial/by-path/p2"}));
  EXPECT_TRUE(j[0]["hardware_id"].is_null());
  EXPECT_EQ(j[0]["console"], false);
  EXPECT_TRUE(j[1]["vid"].is_null());
  EXPECT_EQ(j[1]["instance_id"], "FTDIBUS\\VID_0403+PID_6001+A1A\\0000");
  EXPECT_TRUE(j[1]["serial"].is_string());
  EXPECT_EQ(j[1]["console"], true);
  // An empty list is still a valid JSON document, unlike the text form, which prints nothing.
  EXPECT_EQ(portListJson({}), "[]\n");
}

}  // namespace
