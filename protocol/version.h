// The program's version, as the build gives it.
#pragma once

namespace protocol {
const char* toolVersion();
}
