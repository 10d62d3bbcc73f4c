// A run with several ports: the image assembled once, then every port's
// sequence from memory on a thread of its own, shown as prefixed lines or a
// live board, then a summary and a totals line.
#pragma once

#include <string>
#include <vector>

#include "app/command_line.h"
#include "platform/platform.h"
#include "record/report.h"
#include "ui/output.h"

inline constexpr std::size_t kMaxPorts = 64;

// The device itself, so two names of one file count as one.
std::string deviceKey(const platform::Platform& os, const PortId& port);

// False, with the reason, when the ports cannot be loaded together: more
// than kMaxPorts, or one device named twice. Ports whose entry in
// `unresolved` is not empty name no device yet and are left out of the pairing.
bool checkPorts(const platform::Platform& os, const Options& options, std::string& error,
                const std::vector<std::string>& unresolved = {});

// Each usb: or auto port becomes the one port the port list shows for it; for
// none or several, its entry in the result says why (with the candidates).
// The first port's becomes `options.port` as well.
std::vector<std::string> resolvePorts(platform::Platform& os, Options& options);

// Opens --report FILE when one is given, its records to carry the --tag
// tags; false after one line on standard error.
bool openReport(platform::Platform& os, ui::Output& output, const Options& options, Report& report);

int runSeveralPorts(platform::Platform& os, ui::Output& output, const Options& given);
