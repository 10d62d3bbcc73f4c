// What every run shares: its exit codes, its report file opened, and the
// final wait for a key.
#pragma once

#include <optional>
#include <string>

#include "app/command_line.h"
#include "platform/platform.h"
#include "protocol/outcome.h"
#include "record/report.h"
#include "ui/output.h"

using protocol::kExitCannotCreate;
using protocol::kExitImageProblem;
using protocol::kExitLoaded;
using protocol::kExitNotRecorded;
using protocol::kExitPortError;
using protocol::kExitRefused;
using protocol::kExitTransferFailed;
using protocol::kExitUsage;

// Prints the message if there is one, waits for one key unless told not to, and
// returns the exit code (128 + the signal number when interrupted).
int waitForKey(platform::Platform& os, ui::Output& output, int exitCode, const std::string& message,
               bool noWait);

// The line said when `bytes` are not the image that `expected` (hex, from
// --expect-sha256 or a station file) approves; empty when they are or when
// nothing is expected.
std::string imageNotApproved(platform::Platform& os, const std::string& bytes,
                             const std::optional<std::string>& expected);
// What a record says of an image that passed imageNotApproved.
inline std::optional<bool> approvedFlag(const std::optional<std::string>& expected) {
  return expected ? std::optional<bool>(true) : std::nullopt;
}

// Opens --report FILE when one is given, its records to carry the --tag
// tags; false after one line on standard error.
bool openReport(platform::Platform& os, ui::Output& output, const Options& options, Report& report);
