// The POSIX serial layer against the kernel's own tty layer, on pty pairs.
#include "platform/posix/posix_platform.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tests/sha256_vectors.h"

using platform::Handle;
using platform::kInvalidHandle;
using platform::LineControl;
using platform::LineSettings;
using platform::Parity;
using platform::PosixPlatform;
using platform::SignalCount;
using platform::Stop;
using platform::Timeouts;
using posix_test::Clock;
using posix_test::HelperRun;
using posix_test::msSince;
using posix_test::Pty;
using posix_test::runChild;

namespace {

// In the Win32 scheme the total of a read is its per-byte time times the bytes asked for, plus a
// constant. With ones throughout, an empty 1000-byte read lasts 1 * 1000 + 1 = 1001 ms. The time
// bounds in the tests below are set against that figure.
constexpr Timeouts kLoaderTimeouts{1, 1, 1, 1, 1};

TEST(PosixNames, ComPortNumbersMapToTtyS) {
  const PosixPlatform os;
  const struct {
    int number;
    const char* name;
  } cases[] = {
      {1, "/dev/ttyS0"}, {2, "/dev/ttyS1"}, {12, "/dev/ttyS11"}, {255, "/dev/ttyS254"}, {0, ""},
      {256, ""},         {-1, ""},          {65536 + 1, ""}};
  // The device number is one less than the port number, so 255 gives ttyS254. Numbers outside 1 to
  // 255 give an empty name. 65537 is in the table because a cut to 16 bits would turn it into 1
  // and wrongly yield /dev/ttyS0.
  for (const auto& c : cases) EXPECT_EQ(os.comDeviceName(c.number), c.name) << c.number;
}

TEST(PosixSettings, BuildSettingsReadsOurSettingsText) {
  PosixPlatform os;
  // Keys and parity letters are read in either case, and blanks or tabs may stand before, between
  // and after the pairs. A text with just a baud rate gets parity None, 8 data bits and 1 stop
  // bit.
  const struct {
    const char* text;
    std::uint32_t baud;
    int data;
    Parity parity;
    int stop;
  } accepted[] = {
      {"baud=57600 parity=N data=8 stop=1", 57600, 8, Parity::None, 1},
      {"baud=115200 parity=N data=8 stop=1", 115200, 8, Parity::None, 1},
      {"baud=9600", 9600, 8, Parity::None, 1},
      {"BAUD=300 Parity=e DATA=7 stop=2", 300, 7, Parity::Even, 2},
      {"  baud=1200\tparity=O data=5  ", 1200, 5, Parity::Odd, 1},
      {"baud=19200 parity=M", 19200, 8, Parity::Mark, 1},
      {"baud=19200 parity=s data=6", 19200, 6, Parity::Space, 1},
  };
  for (const auto& c : accepted) {
    LineSettings s;
    s.dtr = LineControl::Disable;  // must come back as the default
    ASSERT_TRUE(os.buildSettings(c.text, s)) << c.text;
    EXPECT_EQ(s.baud, c.baud) << c.text;
    EXPECT_EQ(s.dataBits, c.data) << c.text;
    EXPECT_EQ(s.parity, c.parity) << c.text;
    EXPECT_EQ(s.stopBits, c.stop) << c.text;
    EXPECT_EQ(s.dtr, LineControl::Enable) << c.text;
    EXPECT_EQ(s.rts, LineControl::Enable) << c.text;
  }

  const char* rejected[] = {
      "",
      "parity=N data=8 stop=1",             // no baud
      "baud=57601 parity=N data=8 stop=1",  // termios has no such speed
      "baud=0",
      "baud=",
      "baud=abc",
      "baud=-9600",
      "baud=99999999999",
      "baud=57600 parity=X",
      "baud=57600 parity=NN",
      "baud=57600 data=4",
      "baud=57600 data=9",
      "baud=57600 stop=0",
      "baud=57600 stop=1.5",
      "baud=57600 flow=none",  // unknown key
      "baud=57600 8N1",
  };
  for (const char* text : rejected) {
    LineSettings s;
    // A marker that no text contains. Several rejected texts begin with a valid baud=57600, so a
    // parser that stored fields as it went would leave 57600 here. The record may be written only
    // once the whole text has been accepted.
    s.baud = 4242;
    EXPECT_FALSE(os.buildSettings(text, s)) << text;
    EXPECT_EQ(s.baud, 4242u) << "a rejected text must leave the record alone: " << text;
  }
  LineSettings s;
  // A null text is refused like a malformed one, so callers get false and not a crash.
  EXPECT_FALSE(os.buildSettings(nullptr, s));
}

TEST(PosixOpen, FailureReasonsSayWhatIsWrong) {
  PosixPlatform os;
  const std::string dir = posix_test::scratchDir("posix_open_reasons");
  std::filesystem::create_directories(dir);
  const std::string regular = dir + "/not-a-tty";
  std::ofstream(regular) << "data";

  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {"/dev/baseloader-no-such-device", "/dev/baseloader-no-such-device does not exist"},
      {dir + "/missing/ttyUSB0", "does not exist"},
      {regular, "is not a terminal device"},
      {dir, "is not a terminal device"},
      {"/dev/null", "is not a terminal device"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os.openDevice(c.path), kInvalidHandle) << c.path;
    // The reason is searched for as a part of the message, since the full text also carries the
    // path. The cases move from a missing node or folder to things that exist but are no terminal:
    // a regular file, a folder and a character device.
    EXPECT_NE(os.lastOpenError().named.find(c.reason), std::string::npos)
        << c.path << ": " << os.lastOpenError().named;
  }
  // A port number without a device name still has to end in a failed open that leaves a reason
  // behind.
  EXPECT_EQ(os.openDevice(os.comDeviceName(0)), kInvalidHandle);
  EXPECT_FALSE(os.lastOpenError().empty());
  std::filesystem::remove_all(dir);
}

// Gives a test a pty pair: the master plays the device, the slave is the line that the platform
// opens. The fixture keeps its own slave descriptor open, so a test can read the line's termios
// beside the platform's handle.
class PosixPty : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty_.open()) << std::strerror(errno); }
  void TearDown() override {
    // A handle left in handle_ is closed through os_. A test that closes it early, or that got it
    // from another platform object, must therefore set handle_ back to kInvalidHandle before it
    // ends.
    if (handle_ != kInvalidHandle) os_.close(handle_);
  }

  // Opens the slave the way the serial port does: settings, timeouts, purge.
  Handle openLine(const char* settingsText = "baud=57600 parity=N data=8 stop=1",
                  Timeouts timeouts = kLoaderTimeouts) {
    LineSettings s;
    if (!os_.buildSettings(settingsText, s)) return kInvalidHandle;
    // buildSettings turns both control lines on by default, so they are switched off after it.
    // Doing this before the call would be undone by it.
    s.dtr = LineControl::Disable;
    s.rts = LineControl::Disable;
    const Handle h = os_.openDevice(pty_.path);
    if (h == kInvalidHandle) return h;
    // A line that opened but cannot be set up is closed here, so a failed openLine leaves nothing
    // for the caller to close. On success the caller owns the handle: it goes into handle_ or is
    // closed by the test.
    if (!os_.setSettings(h, s) || !os_.setTimeouts(h, timeouts)) {
      os_.close(h);
      return kInvalidHandle;
    }
    // The purge comes last and drops input that is already waiting. Bytes meant for a test must be
    // sent after openLine returns.
    os_.purge(h);
    return h;
  }

  // Writes to the master, so the bytes turn up as input on the slave. A failed ASSERT leaves just
  // this helper; the calling test goes on and fails at its own checks.
  void toDevice(const std::string& bytes) const {
    ASSERT_EQ(::write(pty_.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  PosixPlatform os_;
  Pty pty_;
  Handle handle_ = kInvalidHandle;
};

// A cooked line with flow control on, so that every flag must be changed.
termios cookedLine(termios t) {
  t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  t.c_iflag |= IXON | IXOFF | IXANY | ICRNL | INPCK | ISTRIP;
  t.c_oflag |= OPOST;
  // PARENB is set here so that a case with parity=N has a bit to clear; starting from zeroed
  // flags, it would pass even if parity were left untouched.
  t.c_cflag |= CRTSCTS | PARENB;
  t.c_cflag &= ~static_cast<tcflag_t>(CLOCAL | CREAD);
  // Non-zero values, so that the zeros expected afterwards must have been written on purpose.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 5;
  return t;
}

void expectRawWithoutFlowControl(const termios& t, const std::string& what) {
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD) << what;
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u) << what;
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INPCK | ISTRIP), 0u) << what;
  EXPECT_EQ(t.c_oflag & OPOST, 0u) << what;
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << what;
  // With VMIN and VTIME both 0 a raw read returns at once with whatever is there. The waiting and
  // the timeouts then have to be kept by the platform's read, not by the tty.
  EXPECT_EQ(t.c_cc[VMIN], 0) << what;
  EXPECT_EQ(t.c_cc[VTIME], 0) << what;
}

// A pty forces 8 data bits and no parity, so the framing is checked here.
TEST(PosixSettings, TermiosCarriesFramingAndSpeed) {
  PosixPlatform os;
  const struct {
    const char* text;
    speed_t speed;
    tcflag_t size;
    tcflag_t parity;  // of PARENB | PARODD | CMSPAR
    bool twoStops;
  } cases[] = {
      {"baud=57600 parity=N data=8 stop=1", B57600, CS8, 0, false},
      {"baud=115200 parity=N data=8 stop=1", B115200, CS8, 0, false},
      {"baud=9600 parity=E data=7 stop=2", B9600, CS7, PARENB, true},
      {"baud=2400 parity=O data=5 stop=1", B2400, CS5, PARENB | PARODD, false},
      {"baud=4800 parity=M data=6 stop=1", B4800, CS6, PARENB | PARODD | CMSPAR, false},
      {"baud=4800 parity=S data=8 stop=2", B4800, CS8, PARENB | CMSPAR, true},
  };
  for (const auto& c : cases) {
    LineSettings s;
    ASSERT_TRUE(os.buildSettings(c.text, s)) << c.text;
    // Each round starts from a cooked line, so termiosFor has to clear wrong bits as well as set
    // the right ones.
    termios t = cookedLine(termios{});
    ASSERT_TRUE(platform::termiosFor(s, t)) << c.text;
    EXPECT_EQ(::cfgetospeed(&t), c.speed) << c.text;
    EXPECT_EQ(::cfgetispeed(&t), c.speed) << c.text;
    // CSIZE is a field of several bits and CS5 is zero on Linux, so the size is compared as a
    // masked value; testing for single bits would miss it.
    EXPECT_EQ(t.c_cflag & CSIZE, c.size) << c.text;
    // CMSPAR makes the parity bit constant, and PARODD then picks its value: with PARODD it is
    // mark, without it space. Comparing the three bits together also catches a leftover bit from
    // another parity.
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parity) << c.text;
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops) << c.text;
    expectRawWithoutFlowControl(t, c.text);
  }
  LineSettings rtsHandshake;
  ASSERT_TRUE(os.buildSettings("baud=57600", rtsHandshake));
  rtsHandshake.rts = LineControl::Handshake;
  // Starts from zeroed flags, so CRTSCTS can come from nothing but the Handshake setting.
  termios t{};
  ASSERT_TRUE(platform::termiosFor(rtsHandshake, t));
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
}

TEST_F(PosixPty, SettingsMakeARawLineWithoutFlowControl) {
  const struct {
    const char* text;
    speed_t speed;
  } cases[] = {
      {"baud=57600 parity=N data=8 stop=1", B57600},
      {"baud=115200 parity=N data=8 stop=1", B115200},
  };
  for (const auto& c : cases) {
    termios before{};
    ASSERT_EQ(::tcgetattr(pty_.slave, &before), 0);
    const termios cooked = cookedLine(before);
    // Termios belongs to the terminal and not to a descriptor, so what is set through the
    // fixture's slave is what openLine finds, and what openLine applies can be read back through
    // the same descriptor below.
    ASSERT_EQ(::tcsetattr(pty_.slave, TCSANOW, &cooked), 0);

    const Handle h = openLine(c.text);
    ASSERT_NE(h, kInvalidHandle) << c.text << ": " << os_.lastOpenError().named;
    termios t{};
    ASSERT_EQ(::tcgetattr(pty_.slave, &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), c.speed) << c.text;
    EXPECT_EQ(::cfgetispeed(&t), c.speed) << c.text;
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << c.text;
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u) << c.text;
    expectRawWithoutFlowControl(t, c.text);
    // The line is exclusive while open, so this close must succeed before the next round can open
    // the same path.
    EXPECT_TRUE(os_.close(h));
  }
}

TEST_F(PosixPty, SetSettingsRefusesWhatTermiosCannotDo) {
  handle_ = openLine();
  ASSERT_NE(handle_, kInvalidHandle) << os_.lastOpenError().named;
  LineSettings s;
  ASSERT_TRUE(os_.buildSettings("baud=57600", s));
  // Each bad record is a copy of a valid one with a single field changed, so a refusal can be laid
  // to that field alone.
  LineSettings badBaud = s;
  badBaud.baud = 57601;
  EXPECT_FALSE(os_.setSettings(handle_, badBaud));
  LineSettings badData = s;
  badData.dataBits = 9;
  EXPECT_FALSE(os_.setSettings(handle_, badData));
  LineSettings dtrHandshake = s;
  dtrHandshake.dtr = LineControl::Handshake;
  EXPECT_FALSE(os_.setSettings(handle_, dtrHandshake));
  EXPECT_FALSE(os_.setSettings(kInvalidHandle, s));
  // The line keeps what was last applied.
  termios t{};
  ASSERT_EQ(::tcgetattr(pty_.slave, &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), B57600);
}

TEST_F(PosixPty, SecondOpenIsRefusedAsInUseUntilTheFirstCloses) {
  handle_ = os_.openDevice(pty_.path);
  ASSERT_NE(handle_, kInvalidHandle) << os_.lastOpenError().named;

  PosixPlatform other;
  // This holds for root as well, who is not stopped by TIOCEXCL, so the refusal cannot rest on
  // that flag alone.
  EXPECT_EQ(other.openDevice(pty_.path), kInvalidHandle);
  EXPECT_EQ(other.lastOpenError().named, pty_.path + " is in use by another program");
  EXPECT_EQ(other.lastOpenError().alone, "in use by another program");

  EXPECT_TRUE(os_.close(handle_));
  EXPECT_FALSE(os_.close(kInvalidHandle));
  // From here the handle belongs to the second platform object. It is closed through that one and
  // then cleared, because TearDown would hand it to os_.
  handle_ = other.openDevice(pty_.path);
  EXPECT_NE(handle_, kInvalidHandle) << other.lastOpenError().named;
  EXPECT_TRUE(other.close(handle_));
  handle_ = kInvalidHandle;
}

// Root ignores TIOCEXCL, so the exclusive flag and its clearing on close are
// seen only by an ordinary user.
class PosixAsOrdinaryUser : public PosixPty {
 protected:
  // The pty is opened first, while still root. A skip in SetUp leaves out the test body, but
  // TearDown still runs and finds handle_ invalid.
  void SetUp() override {
    PosixPty::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    if (::system("setpriv --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv";
  }

  HelperRun openAsNobody() const { return posix_test::openAsNobody(pty_.path); }
};

TEST_F(PosixAsOrdinaryUser, ExclusiveWhileOpenAndFreeAgainAfterClose) {
  // With the mode open to everybody, a refusal further down can only come from the line being in
  // use, not from its permissions.
  ASSERT_EQ(::fchmod(pty_.slave, 0666), 0);
  const HelperRun free = openAsNobody();
  // The starting point: the other user can open the line while it is free. Without this, the
  // refusal that follows would prove nothing about exclusiveness.
  ASSERT_EQ(free.exitCode, 0) << free.output;

  handle_ = os_.openDevice(pty_.path);
  ASSERT_NE(handle_, kInvalidHandle) << os_.lastOpenError().named;
  const HelperRun busy = openAsNobody();
  EXPECT_EQ(busy.exitCode, 1) << busy.output;
  EXPECT_EQ(busy.output, pty_.path + " is in use by another program\n");

  // The test still holds the slave open, so a flag left set would refuse this.
  ASSERT_TRUE(os_.close(handle_));
  handle_ = kInvalidHandle;
  const HelperRun again = openAsNobody();
  EXPECT_EQ(again.exitCode, 0) << again.output;
}

TEST_F(PosixAsOrdinaryUser, PermissionDeniedNamesTheGroupOnlyWhenJoiningItHelps) {
  struct stat st {};
  ASSERT_EQ(::fstat(pty_.slave, &st), 0);
  // The expected texts say that only root may open the line, which would be untrue if an ordinary
  // user owned it.
  ASSERT_EQ(st.st_uid, 0u) << "the test's pty belongs to root";
  const group* g = ::getgrgid(st.st_gid);
  // Joining a group is advised when the line's group is not root's and has a name that can be
  // looked up. The name is copied into the string at once, since getgrgid returns storage that
  // later calls may overwrite.
  const std::string groupAdvice =
      st.st_gid != 0 && g != nullptr
          ? pty_.path + ": permission denied: add your user to the group '" + g->gr_name + "'\n"
          : pty_.path + ": permission denied: only root may open it (mode 0660)\n";
  const struct {
    mode_t mode;
    std::string output;
  } cases[] = {
      {0660, groupAdvice},
      {0600, pty_.path + ": permission denied: only root may open it (mode 0600)\n"},
  };
  // The mode decides the advice: 0660 lets the group in, so naming it helps, while 0600 shuts the
  // group out and membership would change nothing.
  for (const auto& c : cases) {
    ASSERT_EQ(::fchmod(pty_.slave, c.mode), 0);
    const HelperRun denied = openAsNobody();
    EXPECT_EQ(denied.exitCode, 1) << denied.output;
    EXPECT_EQ(denied.output, c.output);
  }
}

TEST_F(PosixPty, BurstComesBackPromptlyAsOneRead) {
  handle_ = openLine();
  ASSERT_NE(handle_, kInvalidHandle) << os_.lastOpenError().named;
  // The length is given because the sixth byte is zero: built as a C string, the reply would end
  // after 5 of its 7 bytes.
  const std::string reply("\x07\x80\x01\x02\x03\x00\x8d", 7);
  toDevice(reply);
  std::uint8_t buffer[1000] = {};
  const auto start = Clock::now();
  const auto r = os_.read(handle_, buffer, 1000);
  // 1000 bytes are asked for and 7 come, so waiting out the total would take about 1001 ms. The
  // read has to end shortly after the bytes stop, on the gap between bytes.
  EXPECT_LT(msSince(start), 100);
  EXPECT_EQ(r.count, 7u);
  EXPECT_FALSE(r.lineGone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), r.count), reply);
}

TEST_F(PosixPty, ReadStopsAtTheRequestedCount) {
  handle_ = openLine();
  ASSERT_NE(handle_, kInvalidHandle) << os_.lastOpenError().named;
  toDevice("0123456789");
  std::uint8_t buffer[16] = {};
  const auto first = os_.read(handle_, buffer, 4);
  EXPECT_EQ(first.count, 4u);
  // The 10 bytes arrive together and the first read takes 4. The other 6 must stay queued for this
  // read, which ends with fewer bytes than the 12 it asks for.
  const auto rest = os_.read(handle_, buffer + 4, 12);
  EXPECT_EQ(rest.count, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), "0123456789");
}

TEST_F(PosixPty, PiecesTwentyMsApartComeBackAsTwoReads) {
  handle_ = openLine();
  ASSERT_NE(handle_, kInvalidHandle) << os_.lastOpenError().named;
  // The pause of 20 ms is far longer than the 1 ms allowed between bytes, so the first read ends
  // with "abc". The second begins inside the pause and still has about a second of its total in
  // which "defg" can arrive.
  std::thread device([this] {
    toDevice("abc");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    toDevice("defg");
  });
  std::uint8_t buffer[1000] = {};
  const auto first = os_.read(handle_, buffer, 1000);
  const auto second = os_.read(handle_, buffer + first.count, 1000);
  device.join();
  EXPECT_EQ(first.count, 3u);
  EXPECT_EQ(second.count, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 7), "abcdefg");
}

TEST_F(PosixPty, WriteSendsEveryByte) {
  handle_ = openLine();
  ASSERT_NE(handle_, kInvalidHandle) << os_.lastOpenError().named;
  std::vector<std::uint8_t> frame(73);
  // The values wrap at 256, so the frame holds awkward bytes too: number 38 is 38 * 7 - 256 = 10,
  // a newline, which a line with output processing could send as two bytes.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_EQ(os_.write(handle_, frame.data(), 73), 73u);
  EXPECT_EQ(os_.write(handle_, frame.data(), 0), 0u);

  std::vector<std::uint8_t> seen;
  const auto start = Clock::now();
  // The master may hand over the frame in pieces, so they are gathered until it is complete. The
  // limit of 2000 ms turns lost bytes into a failed comparison instead of a hang.
  while (seen.size() < frame.size() && msSince(start) < 2000) {
    pollfd p{pty_.master, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    std::uint8_t chunk[128];
    const ssize_t n = ::read(pty_.master, chunk, sizeof chunk);
    if (n > 0) seen.insert(seen.end(), chunk, chunk + n);
  }
  EXPECT_EQ(seen, frame);
}

TEST_F(PosixPty, PurgeDiscardsPendingInput) {
  handle_ = openLine("baud=57600 parity=N data=8 stop=1", Timeouts{1, 0, 50, 1, 1});
  ASSERT_NE(handle_, kInvalidHandle) << os_.lastOpenError().named;
  toDevice("stale reply");
  pollfd p{pty_.slave, POLLIN, 0};
  // Waits until the bytes are in the slave's input queue. If the purge ran before they arrived, it
  // would find nothing and the stale reply would show up in the read after it.
  ASSERT_EQ(::poll(&p, 1, 1000), 1) << "the bytes never reached the slave";

  os_.purge(handle_);
  std::uint8_t buffer[100] = {};
  EXPECT_EQ(os_.read(handle_, buffer, 100).count, 0u);

  toDevice("fresh");
  // The purge drops what was waiting and nothing later: bytes sent after it are read as usual.
  EXPECT_EQ(os_.read(handle_, buffer, 100).count, 5u);
}

TEST_F(PosixPty, HangUpEndsEveryReadAtOnce) {
  handle_ = openLine();
  ASSERT_NE(handle_, kInvalidHandle) << os_.lastOpenError().named;
  pty_.closeMaster();
  std::uint8_t buffer[1000];
  // The hang-up is a lasting state, not a single event: the second and third reads must report it
  // too, and as fast as the first, not after a timeout of about 1001 ms.
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    const auto r = os_.read(handle_, buffer, 1000);
    EXPECT_LT(msSince(start), 100) << "read " << i;
    EXPECT_TRUE(r.lineGone) << "read " << i;
    EXPECT_EQ(r.count, 0u);
  }
}

// Opens a fresh pty slave in a new session and tells whether the session got a
// controlling terminal from it: 0 no, 1 yes, 2 or more the setup failed.
int sessionTakesTerminal(bool viaPlatform) {
  Pty pty;
  if (!pty.open()) return 2;
  const std::string path = pty.path;
  const auto child = runChild(
      [&path, viaPlatform] {
        // The new session starts without a controlling terminal, so one found later must have come
        // from the open below.
        if (::setsid() < 0) return 2;
        PosixPlatform os;
        const int fd =
            viaPlatform ? static_cast<int>(os.openDevice(path)) : ::open(path.c_str(), O_RDWR);
        if (fd < 0) return 3;
        // /dev/tty can be opened only by a process that has a controlling terminal, so the success
        // of this open is the answer. O_NOCTTY keeps the check itself from changing it.
        const int took = ::open("/dev/tty", O_RDWR | O_NOCTTY) >= 0 ? 1 : 0;
        if (viaPlatform) os.close(fd);  // no lock file left behind
        return took;
      },
      5000);
  return child.finished ? child.exitCode : 4;
}

TEST(PosixControllingTerminal, OpenDoesNotMakeTheLineTheControllingTerminal) {
  // Without O_NOCTTY a session leader does take the line: the check can see it.
  ASSERT_EQ(sessionTakesTerminal(false), 1);
  EXPECT_EQ(sessionTakesTerminal(true), 0);
}

// A signal ends the reads and pauses of a load whose stop is made by signals
// (a single-port run's); another load's line, whose stop is its own, reads on.
TEST(PosixInterrupt, ASignalCutsOnlyTheWaitsOfAStopMadeBySignals) {
  Pty pty;
  ASSERT_TRUE(pty.open());
  // The child writes one byte when it is about to read, and the parent waits for that byte before
  // it sends the signal. Without this, SIGINT could arrive before the handlers are set and end the
  // child.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string path = pty.path;
  // Exit codes: 0 fine, 10 + n: step n failed.
  const auto child = runChild(
      [&] {
        PosixPlatform os;
        os.catchInterrupts();
        if (os.signalCount().any()) return 10;
        const Handle h = os.openDevice(path);
        LineSettings s;
        if (h == kInvalidHandle || !os.buildSettings("baud=57600", s) || !os.setSettings(h, s) ||
            !os.setTimeouts(h, kLoaderTimeouts)) {
          return 11;
        }
        const Stop bySignals(true);
        const Stop own;
        os.setStop(h, &bySignals);
        if (::write(ready[1], "r", 1) != 1) return 12;
        std::uint8_t buffer[1000];
        auto start = Clock::now();
        const auto r = os.read(h, buffer, 1000);  // SIGINT lands during this read
        // The parent signals about 200 ms after the ready byte. An uncut read would last about
        // 1001 ms, so 700 lies clear of both.
        if (msSince(start) > 700 || r.lineGone) return 13;
        // The first number counts SIGINT; the second holds the signal that asked for an end, and 0
        // means there was none.
        if (os.signalCount() != SignalCount{1, 0} || os.interruptRequest() != SIGINT) return 14;
        start = Clock::now();
        os.read(h, buffer, 1000);
        os.pauseMs(1000, &bySignals);
        // Uncut, the read and the pause would take about 1001 + 1000 ms. The request stays in
        // force after the wait it first ended, so later waits under the same stop return at once.
        if (msSince(start) > 100) return 15;  // a signal so far keeps them short
        os.setStop(h, &own);
        start = Clock::now();
        os.read(h, buffer, 1000);
        os.pauseMs(300, &own);
        os.sleepMs(300);
        // The three waits add up to about 1001 + 300 + 300 = 1601 ms. Cutting one of the short
        // ones would leave about 1301 and cutting the read about 600, so the bound of 1500 catches
        // either.
        if (msSince(start) < 1500) return 16;  // each waited its whole time
        return 0;
      },
      10000,
      [&](pid_t pid) {
        char c = 0;
        pollfd p{ready[0], POLLIN, 0};
        // The child is signalled only if its ready byte came within 5 seconds. If its setup
        // failed, it ends by itself with its own step code.
        if (::poll(&p, 1, 5000) == 1 && ::read(ready[0], &c, 1) == 1) {
          ::usleep(200 * 1000);
          ::kill(pid, SIGINT);
        }
      });
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(child.finished);
  EXPECT_EQ(child.signal, 0);
  EXPECT_EQ(child.exitCode, 0);
}

// A stop requested from another thread ends the read its line waits in at
// once, with no signal at all.
TEST_F(PosixPty, AStopFromAnotherThreadCutsTheReadItsLineWaitsIn) {
  handle_ = openLine();
  ASSERT_NE(handle_, kInvalidHandle) << os_.lastOpenError().named;
  Stop stop;
  os_.setStop(handle_, &stop);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request(SIGTERM);
  });
  std::uint8_t buffer[1000];
  const auto start = Clock::now();
  os_.read(handle_, buffer, 1000);
  // Taken before the join, so that it measures the read alone. The request comes after 200 ms, and
  // an undisturbed read would take about 1001.
  const auto spent = msSince(start);
  canceller.join();
  EXPECT_LT(spent, 700);
  EXPECT_EQ(stop.requested(), SIGTERM);
  // The stop carries a signal's number, but no signal was raised, so the platform's own count must
  // stay empty.
  EXPECT_FALSE(os_.signalCount().any());
  // The stop is a local that dies with the test body, while the line stays open until TearDown.
  // The line must let go of the pointer first.
  os_.setStop(handle_, nullptr);
}

// Each request is counted and none is forgotten: two Ctrl-C in quick
// succession are two, and a SIGTERM after them is kept beside them.
TEST(PosixInterrupt, EverySignalIsCountedAndTheFirstEndingOneKept) {
  // Signal handlers and their counts belong to the whole process, so this runs in a child and
  // leaves the test program's own handling alone.
  const auto child = runChild(
      [] {
        PosixPlatform os;
        os.catchInterrupts();
        ::raise(SIGINT);
        ::raise(SIGINT);
        if (os.signalCount() != SignalCount{2, 0}) return 1;
        ::raise(SIGTERM);
        ::raise(SIGHUP);
        // SIGINT is counted, while SIGTERM and SIGHUP ask for an end. The first of those is kept,
        // so the later SIGHUP does not replace SIGTERM, and the two SIGINT stay counted.
        if (os.signalCount() != SignalCount{2, SIGTERM}) return 2;
        return os.interruptRequest() == SIGTERM ? 0 : 3;
      },
      5000);
  ASSERT_TRUE(child.finished);
  EXPECT_EQ(child.signal, 0);
  EXPECT_EQ(child.exitCode, 0);
}

TEST(PosixInterrupt, PendingRequestIsSeenBeforeAnyWait) {
  const auto child = runChild(
      [] {
        PosixPlatform os;
        os.catchInterrupts();
        ::raise(SIGTERM);
        if (os.interruptRequest() != SIGTERM) return 1;
        // The stop is made after the signal arrived and still has to see it. A wait that reacted
        // only to signals landing during it would last the full 2000 ms.
        const Stop bySignals(true);
        const auto start = Clock::now();
        os.pauseMs(2000, &bySignals);
        return msSince(start) < 100 ? 0 : 2;
      },
      5000);
  ASSERT_TRUE(child.finished);
  EXPECT_EQ(child.signal, 0);
  EXPECT_EQ(child.exitCode, 0);
}

TEST(PosixFiles, ReplaceFileSwapsInTheNewContent) {
  PosixPlatform os;
  const std::string dir = posix_test::scratchDir("posix_replace");
  std::filesystem::create_directories(dir);
  const std::string target = dir + "/r640_ext.mgr";
  const std::string temp = dir + "/r640_ext.mgr.tmp";
  std::ofstream(target) << "old";

  std::FILE* f = std::fopen(temp.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("new image", f);
  // Done while the file is still open and the text may still sit in the stream's buffer; the
  // content check below shows that it reached the file.
  EXPECT_TRUE(os.syncFile(f));
  std::fclose(f);
  EXPECT_TRUE(os.replaceFile(temp, target));

  std::stringstream content;
  content << std::ifstream(target).rdbuf();
  EXPECT_EQ(content.str(), "new image");
  EXPECT_FALSE(std::filesystem::exists(temp));
  // The temporary name was used up by the first call, so a second one has nothing to move and must
  // report failure.
  EXPECT_FALSE(os.replaceFile(temp, target));
  EXPECT_FALSE(os.syncFile(nullptr));
  std::filesystem::remove_all(dir);
}

TEST(PosixFiles, CreateNewFileNeverOpensAnExistingOne) {
  PosixPlatform os;
  const std::string dir = posix_test::scratchDir("posix_create_new");
  std::filesystem::create_directories(dir);
  const std::string name = dir + "/r640_ext.mgr.0000abcd.tmp";
  std::FILE* f = os.createNewFile(name);
  ASSERT_NE(f, nullptr);
  std::fputs("mine", f);
  std::fclose(f);
  // Cleared first, so that a value left by an earlier call cannot pass for the one expected.
  errno = 0;
  EXPECT_EQ(os.createNewFile(name), nullptr);
  EXPECT_EQ(errno, EEXIST);
  std::stringstream content;
  content << std::ifstream(name).rdbuf();
  EXPECT_EQ(content.str(), "mine") << "the file that was there is untouched";
  errno = 0;
  EXPECT_EQ(os.createNewFile(dir + "/no-such-folder/x.tmp"), nullptr);
  // A missing folder gives another errno than a name already taken, so a caller can tell when
  // trying a different name makes sense.
  EXPECT_EQ(errno, ENOENT);
  std::filesystem::remove_all(dir);
}

// Real tty time: the empty read lasts its whole total, as on Win32.
TEST(PosixRealTime, EmptyReadLastsTheWholeTotal) {
  Pty pty;
  ASSERT_TRUE(pty.open());
  PosixPlatform os;
  const Handle h = os.openDevice(pty.path);
  ASSERT_NE(h, kInvalidHandle) << os.lastOpenError().named;
  LineSettings s;
  ASSERT_TRUE(os.buildSettings("baud=57600 parity=N data=8 stop=1", s));
  ASSERT_TRUE(os.setSettings(h, s));
  ASSERT_TRUE(os.setTimeouts(h, kLoaderTimeouts));
  std::uint8_t buffer[1000];
  const auto start = Clock::now();
  const auto r = os.read(h, buffer, 1000);
  const auto elapsed = msSince(start);
  EXPECT_EQ(r.count, 0u);
  EXPECT_FALSE(r.lineGone);
  // Nothing is sent, so the read should last 1 * 1000 + 1 = 1001 ms. Ending early is as wrong as
  // ending late; the 149 ms above that allow for a busy machine.
  EXPECT_GE(elapsed, 1000);
  EXPECT_LE(elapsed, 1150);
  EXPECT_TRUE(os.close(h));
}

TEST(PosixRealTime, SleepLastsItsTimeOnTheMonotonicClock) {
  PosixPlatform os;
  const auto before = os.nowMs();
  const auto start = Clock::now();
  os.sleepMs(30);
  const auto elapsed = msSince(start);
  // The same sleep is measured by two clocks, the platform's nowMs and the test's own, so a wrong
  // unit in one of them shows up against the other.
  const auto measured = os.nowMs() - before;
  EXPECT_GE(elapsed, 30);
  EXPECT_LT(elapsed, 200);
  EXPECT_GE(measured, 30u);
  EXPECT_LT(measured, 200u);
}

}  // namespace

TEST(PosixCrypto, Sha256GivesThePublishedDigests) {
  platform::PosixPlatform os;
  std::size_t count = 0;
  const Sha256Vector* vectors = sha256Vectors(count);
  for (std::size_t i = 0; i < count; ++i) {
    platform::Platform::Digest digest{};
    const std::string& m = vectors[i].message;
    // The length is passed along with the data, so a message may contain zero bytes or be empty.
    ASSERT_TRUE(os.sha256(reinterpret_cast<const std::uint8_t*>(m.data()), m.size(), digest));
    EXPECT_EQ(hexOf(digest.data(), digest.size()), vectors[i].digest) << m.size() << " bytes";
  }
}

TEST(PosixFiles, AppendFileKeepsWhatWasThereAndAddsWholeRecords) {
  platform::PosixPlatform os;
  char dir[] = "/tmp/baseloader-append-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/records";
  std::ofstream(path) << "old\n";
  std::string error;
  const platform::Handle a = os.openAppendFile(path, error);
  const platform::Handle b = os.openAppendFile(path, error);
  ASSERT_NE(a, platform::kInvalidHandle) << error;
  ASSERT_NE(b, platform::kInvalidHandle) << error;
  EXPECT_TRUE(os.appendToFile(a, "one\n", error));
  EXPECT_TRUE(os.appendToFile(b, "two\n", error));
  // Two handles write in turn to show that the end is found anew for each write. After "old" and
  // "one" the file is 8 bytes long; if the first handle kept its own position, "three" would land
  // at 8, over "two".
  EXPECT_TRUE(os.appendToFile(a, "three\n", error));
  os.closeAppendFile(a);
  os.closeAppendFile(b);
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_EQ(all.str(), "old\none\ntwo\nthree\n") << "each write at the end, none over another";

  // Opening for append does not create missing folders. It fails with the system's own error text,
  // which replaces whatever the string held.
  EXPECT_EQ(os.openAppendFile(std::string(dir) + "/no/such/folder", error),
            platform::kInvalidHandle);
  EXPECT_EQ(error, "No such file or directory");
  std::filesystem::remove_all(dir);
}
