// A run with several ports: the image assembled once, then every port's
// sequence from memory on a thread of its own, shown as prefixed lines or a
// live board, then a summary and a totals line.
#pragma once

#include <string>
#include <vector>

#include "app/command_line.h"
#include "platform/platform.h"
#include "ui/output.h"

inline constexpr std::size_t kMaxPorts = 64;

// False, with the reason, when the ports cannot be loaded together: more
// than kMaxPorts, or one device named twice (by ports::portKey). Ports whose entry in
// `unresolved` is not empty name no device yet and are left out of the pairing.
bool checkPorts(const platform::Platform& os, const Options& options, std::string& error,
                const std::vector<std::string>& unresolved = {});

int runSeveralPorts(platform::Platform& os, ui::Output& output, const Options& given);
