// baseloader as a library: a station's own software loads a device through
// the same port runner the program uses, without starting the program.
//
//   platform::Platform& os = platform::systemPlatform();   // platform_system
//   const ImageResult image = assembleImage(os);            // or any bytes of your own
//   MyObserver observer;                                     // a load::PortObserver
//   load::CancelToken cancel(os);                            // Ctrl-C reaches it too
//   ImageForLoad bytes;
//   bytes.shared = &image.bytes;
//   const load::PortResult r = load::runPort(
//       os, {PortId{0, "/dev/ttyUSB0"}, "/dev/ttyUSB0", {}},
//       [&] { return bytes; }, load::RunOptions{true}, observer, cancel);
//   // r.outcome, r.exitCode, protocol::recordResult(r.outcome), r.reason ...
//
// Link baseloader_load, and platform_system for the machine's own platform.
#pragma once

#include "load/cancel.h"        // load::CancelToken
#include "load/events.h"        // load::PortObserver and the transfer's events
#include "load/image.h"         // assembleImage, mergeParts, ImageForLoad
#include "load/port_runner.h"   // load::runPort, PortRequest, RunOptions, PortResult
#include "platform/platform.h"  // platform::Platform, systemPlatform()
#include "protocol/outcome.h"   // protocol::Outcome and what each means
