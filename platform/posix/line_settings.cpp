// The line's settings on termios: the settings text read into a record, the
// record turned into termios flags and applied, and the speed checked back.
#include <sys/ioctl.h>
#include <termios.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/posix/posix_platform.h"

namespace platform {

namespace {

// Parses space- or tab-separated key=value text and programs a serial descriptor from the result.
// buildSettings accepts a baud rate only if speedFor finds it in kSpeeds, and termiosFor repeats
// that lookup because setSettings can be handed a record built elsewhere. setSettings reads the
// descriptor's current attributes, lets termiosFor rewrite them, applies them, and only then moves
// DTR and RTS. A false from setSettings can therefore come after the new attributes are already in
// force.
struct SpeedEntry {
  std::uint32_t baud;
  speed_t speed;
};

// Rates above 38400 are listed only where the platform defines their constant, so the accepted set
// varies by build.
constexpr SpeedEntry kSpeeds[] = {
    {50, B50},           {75, B75},     {110, B110},   {134, B134},     {150, B150},
    {200, B200},         {300, B300},   {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},       {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

// Matches exactly, with no rounding to a near rate: 9601 gives nullopt.
std::optional<speed_t> speedFor(std::uint32_t baud) {
  for (const auto& entry : kSpeeds) {
    if (entry.baud == baud) return entry.speed;
  }
  return std::nullopt;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Accepts digits only, so a sign, a blank or empty text fails, and value is written only on
// success.
bool parseDecimal(const std::string& text, std::uint32_t& value) {
  // UINT32_MAX has ten digits. Ten digits cannot overflow the 64-bit sum, but 4294967296 still
  // gets this far and is refused by the range check below.
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  value = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

// Starts from 8 data bits, no parity, 1 stop bit and both lines enabled; only baud is mandatory. A
// repeated key takes its last value, and out stays untouched on failure.
bool PosixPlatform::buildSettings(const char* text, LineSettings& out) {
  if (text == nullptr) return false;
  LineSettings s;
  s.dataBits = 8;
  s.parity = Parity::None;
  s.stopBits = 1;
  s.dtr = LineControl::Enable;
  s.rts = LineControl::Enable;
  bool haveBaud = false;

  const std::string all(text);
  std::size_t pos = 0;
  while (true) {
    pos = all.find_first_not_of(" \t", pos);
    if (pos == std::string::npos) break;
    // For the last token the search gives npos, which min turns into the text's length; the next
    // search then finds nothing and ends the loop.
    const std::size_t end = std::min(all.find_first_of(" \t", pos), all.size());
    const std::string token = all.substr(pos, end - pos);
    pos = end;
    const std::size_t eq = token.find('=');
    if (eq == std::string::npos) return false;
    // Keys match in any case: "BAUD=9600" splits into "baud" and "9600".
    const std::string key = lower(token.substr(0, eq));
    const std::string value = token.substr(eq + 1);
    if (key == "baud") {
      if (!parseDecimal(value, s.baud) || !speedFor(s.baud)) return false;
      haveBaud = true;
    } else if (key == "parity") {
      if (value.size() != 1) return false;
      switch (std::toupper(static_cast<unsigned char>(value[0]))) {
        case 'N':
          s.parity = Parity::None;
          break;
        case 'O':
          s.parity = Parity::Odd;
          break;
        case 'E':
          s.parity = Parity::Even;
          break;
        case 'M':
          s.parity = Parity::Mark;
          break;
        case 'S':
          s.parity = Parity::Space;
          break;
        default:
          return false;
      }
    } else if (key == "data") {
      if (value.size() != 1 || value[0] < '5' || value[0] > '8') return false;
      s.dataBits = static_cast<std::uint8_t>(value[0] - '0');
    } else if (key == "stop") {
      if (value != "1" && value != "2") return false;
      s.stopBits = static_cast<std::uint8_t>(value[0] - '0');
    } else {
      return false;
    }
  }
  if (!haveBaud) return false;
  out = s;
  return true;
}

bool termiosFor(const LineSettings& settings, termios& tio) {
  const auto speed = speedFor(settings.baud);
  if (!speed) return false;
  ::cfmakeraw(&tio);
  // The size bits are a field, not single flags: OR-ing CS7 onto the CS8 that cfmakeraw sets would
  // leave 8 bits.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
#ifdef CMSPAR
  tio.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
  switch (settings.dataBits) {
    case 5:
      tio.c_cflag |= CS5;
      break;
    case 6:
      tio.c_cflag |= CS6;
      break;
    case 7:
      tio.c_cflag |= CS7;
      break;
    case 8:
      tio.c_cflag |= CS8;
      break;
    default:
      return false;
  }
  switch (settings.parity) {
    case Parity::None:
      break;
    case Parity::Odd:
      tio.c_cflag |= PARENB | PARODD;
      break;
    case Parity::Even:
      tio.c_cflag |= PARENB;
      break;
#ifdef CMSPAR
    case Parity::Mark:
      // With CMSPAR the parity bit is constant, and PARODD selects mark over space. Without CMSPAR
      // both fall to default and are refused.
      tio.c_cflag |= PARENB | PARODD | CMSPAR;
      break;
    case Parity::Space:
      tio.c_cflag |= PARENB | CMSPAR;
      break;
#endif
    default:
      return false;
  }
  if (settings.stopBits == 2) {
    tio.c_cflag |= CSTOPB;
  } else if (settings.stopBits != 1) {
    return false;
  }
  // Termios has no DTR flow control; RTS handshake is RTS/CTS.
  if (settings.dtr == LineControl::Handshake) return false;
  if (settings.rts == LineControl::Handshake) tio.c_cflag |= CRTSCTS;
  // CLOCAL ignores the modem status lines, so a missing carrier does not block or hang up the
  // port; CREAD enables the receiver.
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  // With both at zero, read returns at once with whatever has arrived, possibly nothing.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  return ::cfsetispeed(&tio, *speed) == 0 && ::cfsetospeed(&tio, *speed) == 0;
}

bool PosixPlatform::setSettings(Handle h, const LineSettings& settings) {
  const int fd = static_cast<int>(h);
  if (h < 0) return false;
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0 || !termiosFor(settings, tio)) return false;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return false;

  // Only the speed is checked back: some USB CDC devices do not echo every flag.
  termios back{};
  // tcsetattr reports success if even one change took effect, so its result alone does not prove
  // the speed.
  if (::tcgetattr(fd, &back) != 0 || ::cfgetospeed(&back) != ::cfgetospeed(&tio)) return false;

  // With DTR enabled and RTS disabled, dropBits holds RTS and raiseBits holds DTR. RTS under
  // handshake goes in neither, as CRTSCTS drives it.
  int dropBits = 0, raiseBits = 0;
  (settings.dtr == LineControl::Disable ? dropBits : raiseBits) |= TIOCM_DTR;
  if (settings.rts == LineControl::Disable) dropBits |= TIOCM_RTS;
  if (settings.rts == LineControl::Enable) raiseBits |= TIOCM_RTS;
  // A pseudo-terminal has no modem lines and refuses these; that is no failure.
  auto modem = [fd](unsigned long request, int bits) {
    // An empty mask skips the ioctl and counts as success.
    if (bits == 0 || ::ioctl(fd, request, &bits) == 0) return true;
    return errno == ENOTTY || errno == EINVAL;
  };
  return modem(TIOCMBIC, dropBits) && modem(TIOCMBIS, raiseBits);
}

}  // namespace platform
