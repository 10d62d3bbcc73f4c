#!/usr/bin/env bash
# Adds the install folder to the end of the system's PATH in an MSI that
# wixl built (wixl has no Environment element): an Environment table row
# ("=-*": set on install, taken out on uninstall, the system's variable;
# "[~];" keeps what PATH held) and the two standard actions that apply it.
# Usage: msi-path.sh PACKAGE.msi
set -euo pipefail
msi=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{
  printf 'Environment\tName\tValue\tComponent_\n'
  printf 's72\tl255\tL255\ts72\n'
  printf 'Environment\tEnvironment\n'
  printf 'PATH\t=-*PATH\t[~];[INSTALLDIR]\tPrograms\n'
} >"$work/Environment.idt"
msiinfo export "$msi" InstallExecuteSequence >"$work/InstallExecuteSequence.idt"
# The sequence numbers Windows Installer's own databases give them.
printf '%s\t\t%s\n' RemoveEnvironmentStrings 3300 WriteEnvironmentStrings 5200 \
  >>"$work/InstallExecuteSequence.idt"
# One table per call, named relative to the current folder: msibuild takes
# the first -i only, and no absolute path.
(cd "$work" && msibuild "$msi" -i Environment.idt && msibuild "$msi" -i InstallExecuteSequence.idt)
msiinfo export "$msi" Environment | grep -q 'INSTALLDIR' || { echo "msi-path: no PATH entry in $msi" >&2; exit 1; }
