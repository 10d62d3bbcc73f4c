/*
 * Returns the build's version text, or "1.0.0" without one.
 */
#include "protocol/version.h"

#ifndef BASELOADER_VERSION
#define BASELOADER_VERSION "1.0.0"
#endif

namespace protocol {
const char* toolVersion() { return BASELOADER_VERSION; }
}  // namespace protocol
