// A run with several ports: the image assembled once, then every port loaded
// from memory on its own thread, shown as prefixed lines or a live board,
// then a summary and a totals line.
#pragma once

#include <string>
#include <vector>

#include "app/command_line.h"
#include "record/report.h"
#include "platform/platform.h"

inline constexpr std::size_t kMaxPorts = 64;

// False, with the reason, when the ports cannot be loaded together: more
// than kMaxPorts, or one device named twice. Ports whose entry in
// `unresolved` is not empty name no device yet and are left out of the pairing.
bool checkPorts(const platform::Platform& os, const Options& options, std::string& error,
                const std::vector<std::string>& unresolved = {});

// Each usb: or auto port becomes the one port the port list shows for it; for
// none or several, its entry in the result says why (with the candidates).
// The first port's becomes `options.port` as well.
std::vector<std::string> resolvePorts(platform::Platform& os, Options& options);

// Opens --report FILE when one is given; false after one line on standard error.
bool openReport(platform::Platform& os, const Options& options, Report& report);

// How one port's run ended, for its summary line.
struct PortSummary {
  enum class Kind { Loaded, Refused, Failed, PortError, Interrupted, ImageProblem };
  Kind kind = Kind::Failed;
  int exitCode = 0;
  int blocks = 0;
  int retries = 0;
  int block = -1;      // where it stopped; -1 before any block
  std::string detail;  // the refusal's text, or why it failed
  double seconds = 0;
};

// "COM3: loaded, 500 blocks, 2 retries, 25.9 s" and the like.
std::string summaryLine(const std::string& port, const PortSummary& s);
// "3 ports: 2 loaded, 1 failed (1 port error)".
std::string totalsLine(const std::vector<PortSummary>& all);

int runSeveralPorts(platform::Platform& os, const Options& given);
