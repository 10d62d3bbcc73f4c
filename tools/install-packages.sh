#!/usr/bin/env bash
# Installs the Debian packages named (as root, with apt-get); otherwise says
# what to install and fails. Nothing named: nothing to do.
set -euo pipefail
[ $# -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "Installing $* ..."
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends "$@" >/dev/null
else
  echo "Missing: $*. Install them, e.g.: sudo apt-get install $*" >&2
  exit 1
fi
