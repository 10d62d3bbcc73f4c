// The program's run: the command line, then a single-port run (assemble,
// then the port's sequence, then the final wait) or a several-port run.
#pragma once

#include "platform/platform.h"
#include "protocol/outcome.h"
#include "ui/output.h"

using protocol::kExitCannotCreate;
using protocol::kExitImageProblem;
using protocol::kExitLoaded;
using protocol::kExitNotRecorded;
using protocol::kExitPortError;
using protocol::kExitRefused;
using protocol::kExitTransferFailed;
using protocol::kExitUsage;

// On the process's standard output and error.
int runLoader(platform::Platform& os, int argc, char** argv);
int runLoader(platform::Platform& os, ui::Output& output, int argc, char** argv);

// Prints the message if there is one, waits for one key unless told not to, and
// returns the exit code (128 + the signal number when interrupted).
int waitForKey(platform::Platform& os, ui::Output& output, int exitCode, const std::string& message,
               bool noWait);
