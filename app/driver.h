// The program's run: the command line, then a single-port run (assemble,
// then the port's sequence, then the final wait) or a several-port run.
#pragma once

#include "platform/platform.h"
#include "ui/output.h"

// On the process's standard output and error.
int runLoader(platform::Platform& os, int argc, char** argv);
int runLoader(platform::Platform& os, ui::Output& output, int argc, char** argv);
