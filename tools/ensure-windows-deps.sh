#!/usr/bin/env bash
# Installs the MinGW-w64 cross-compiler, and with "wine" also Wine, when they
# are missing (as root, with apt-get); otherwise says what to install.
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v make >/dev/null || need+=(make)
command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
  command -v x86_64-w64-mingw32-g++ >/dev/null || need+=(g++-mingw-w64-x86-64)
# The JSON header is the same for both builds (SHA-256 comes from Windows' own CNG).
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
# baseloader-report.exe reads gzip with zlib, linked statically.
[ -f /usr/x86_64-w64-mingw32/include/zlib.h ] || need+=(libz-mingw-w64-dev)
[ -f /usr/include/rapidjson/reader.h ] || need+=(rapidjson-dev)
[ -f /usr/include/toml++/toml.h ] || need+=(libtomlplusplus-dev)
# The station's server: the host's Boost headers, header-only for both builds.
[ -f /usr/include/boost/beast.hpp ] || need+=(libboost-dev)
if [ "${1:-}" = wine ]; then
  command -v wine >/dev/null || need+=(wine)
  [ -x /usr/lib/wine/wine64 ] || need+=(wine64)
fi
exec "$(dirname "$0")/install-packages.sh" ${need[@]+"${need[@]}"}
