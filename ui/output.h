// Where the text goes lives below the console and the events file, which
// both write through it; the console's code names it as its own.
#pragma once

#include "platform/output.h"

namespace ui {

using platform::CapturedOutput;
using platform::Output;
using platform::QueuedOutput;
using platform::StandardOutput;
using platform::Stream;

}  // namespace ui
