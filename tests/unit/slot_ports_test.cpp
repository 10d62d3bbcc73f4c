// A slot's port as the presence watch checks it, on a made-up port list:
// usb: and loc: ports are there while exactly one port matches.
#include "station/slot_ports.h"

#include <gtest/gtest.h>

#include "platform/simulated/simulated_platform.h"

namespace {

using namespace std::chrono_literals;

platform::PortInfo adapter(const char* name, const char* serial, const char* location) {
  platform::PortInfo p;
  p.name = name;
  p.vendorId = "0403";
  p.productId = "6001";
  p.serialNumber = serial;
  p.location = location;
  return p;
}

TEST(SlotPorts, EachFormAsItIsChecked) {
  platform::SimulatedPlatform os;
  const struct {
    const char* argument;
    const char* device;  // nullptr: by the port list
  } cases[] = {
      {"3", "COM3"},
      {"com7", "COM7"},
      {"/dev/serial/by-path/p1", "/dev/serial/by-path/p1"},
      {"usb:0403:6001:A1", nullptr},
      {"loc:1-2:1.0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    platform::WatchedPort port;
    std::string error;
    ASSERT_TRUE(station::watchedPortFor(os, c.argument, port, error)) << error;
    EXPECT_EQ(port.device, c.device != nullptr ? c.device : "");
    EXPECT_EQ(static_cast<bool>(port.probe), c.device == nullptr);
  }
  for (const char* bad : {"auto", "usb:0403", "loc:"}) {
    platform::WatchedPort port;
    std::string error;
    EXPECT_FALSE(station::watchedPortFor(os, bad, port, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

// The adapter plugged in, a second one with the same ids (the usb: form
// without a serial then names none), and pulled out again.
TEST(SlotPorts, UsbAndLocationPortsFollowThePortList) {
  platform::SimulatedPlatform os;
  platform::WatchedPort bySerial, byIds, bySocket;
  std::string error;
  ASSERT_TRUE(station::watchedPortFor(os, "usb:0403:6001:a1", bySerial, error));
  ASSERT_TRUE(station::watchedPortFor(os, "usb:0403:6001", byIds, error));
  ASSERT_TRUE(station::watchedPortFor(os, "loc:1-3:1.0", bySocket, error));
  auto watch =
      platform::watchPresence({bySerial, byIds, bySocket}, platform::PresenceSource::Polling, 10ms);
  EXPECT_FALSE(watch->present(0) || watch->present(1) || watch->present(2));

  os.ports = {adapter("/dev/ttyUSB0", "A1", "1-2:1.0")};
  auto changes = watch->wait(5s);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].index, 0u);
  EXPECT_EQ(changes[1].index, 1u);

  os.ports.push_back(adapter("/dev/ttyUSB1", "B2", "1-3:1.0"));
  changes = watch->wait(5s);
  EXPECT_TRUE(watch->present(0));
  EXPECT_TRUE(watch->present(1)) << "two adapters match: the one it had is still there";
  EXPECT_TRUE(watch->present(2));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].index, 2u);

  // The first one pulled: the usb: port's unit went, and the one left is a new one.
  os.ports.erase(os.ports.begin());
  changes = watch->wait(5s);
  EXPECT_FALSE(watch->present(0));
  EXPECT_TRUE(watch->present(1));
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].index, 0u);
  EXPECT_EQ(changes[1].index, 1u);
  EXPECT_FALSE(changes[1].present);
  EXPECT_EQ(changes[2].index, 1u);
  EXPECT_TRUE(changes[2].present);

  os.ports.clear();
  changes = watch->wait(5s);
  EXPECT_FALSE(watch->present(0) || watch->present(1) || watch->present(2));
}

}  // namespace
