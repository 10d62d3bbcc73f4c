// What every run shares: its exit codes, its report file opened, and the
// final wait for a key.
#pragma once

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

// Opens --report FILE when one is given, its records to carry the --tag
// tags; false after one line on standard error.
bool openReport(platform::Platform& os, ui::Output& output, const Options& options, Report& report);
