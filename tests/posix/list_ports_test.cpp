// Port listing rules, checked against a made-up sysfs tty class tree.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/posix/posix_platform.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

class PosixListPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    // One tree per test: ctest runs the tests side by side.
    root_ = posix_test::scratchDir(std::string("posix_list_ports_") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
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
      fs::create_directory_symlink(root_ / "drivers" / "usbserial", dir / "device" / "driver");
    }
    if (type != nullptr) std::ofstream(dir / "type") << type << "\n";
    if (node) std::ofstream(root_ / "dev" / name) << "";
  }

  std::vector<std::string> list() {
    return platform::listPortsIn((root_ / "class" / "tty").string(), dev());
  }
  std::string dev() const { return (root_ / "dev").string(); }

  fs::path root_;
};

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

TEST_F(PosixListPorts, NoneFoundGivesAnEmptyList) {
  entry("tty0", false);
  entry("ttyS0", true, "0");
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(platform::listPortsIn((root_ / "missing").string(), dev()).empty());
}

}  // namespace

namespace {

TEST(PosixConsoles, ListedByTheDeviceNumberAtTheLineEnd) {
  const fs::path dir = posix_test::scratchDir("posix_consoles");
  fs::create_directories(dir);
  const fs::path file = dir / "consoles";
  std::ofstream(file) << "ttyS0                -W- (EC p a)    4:64\n"
                         "tty0                 -WU (E  p  )    4:7\n";
  EXPECT_TRUE(platform::listedAsConsole(file.string(), makedev(4, 64)));
  EXPECT_TRUE(platform::listedAsConsole(file.string(), makedev(4, 7)));
  EXPECT_FALSE(platform::listedAsConsole(file.string(), makedev(4, 65)));
  EXPECT_FALSE(platform::listedAsConsole(file.string(), makedev(188, 0)));
  EXPECT_FALSE(platform::listedAsConsole((dir / "none").string(), makedev(4, 64)));
  fs::remove_all(dir);
}

}  // namespace
