#!/usr/bin/env bash
# The installer under Wine, in a Wine prefix of its own: msiexec /i puts the
# programs in Program Files, the folder on the system's PATH (a new console
# finds baseloader there) and the Start-menu entry; the programs' version
# information reads back through the Windows API; msiexec /x leaves nothing.
# Usage: msi-test.sh WIN_BUILD   (after `cmake --build WIN_BUILD --target msi`)
set -euo pipefail
win=$(realpath "$1")
msi=$(ls -t "$win"/baseloader-*-win64.msi | head -n 1)
version=$(basename "$msi" | sed 's/^baseloader-\(.*\)-win64\.msi$/\1/')
fail() { echo "msi-test: $*" >&2; exit 1; }

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$WINEPREFIX"
wineboot -i >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
wineserver -w

c=$WINEPREFIX/drive_c
folder="$c/Program Files/baseloader"
# The Start menu of all users, or (Wine's msiexec installs as the user) its own.
menus=("$c/ProgramData/Microsoft/Windows/Start Menu/Programs/baseloader"
  "$c/users/$(id -un)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/baseloader")
env_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
system_path() { wine reg query "$env_key" /v PATH </dev/null 2>/dev/null | tr -d '\r' | grep -i 'PATH' || true; }
snapshot() { (cd "$c" && find . | LC_ALL=C sort); }

path_before=$(system_path)
files_before=$(snapshot)
cp "$msi" "$work/baseloader.msi"
wine msiexec /i 'Z:'"${work//\//\\}"'\baseloader.msi' /qn </dev/null >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "msiexec /i failed"; }
wineserver -w
for f in baseloader.exe baseloader-report.exe README.txt LICENSE.txt help.cmd; do
  [ -f "$folder/$f" ] || fail "not installed: Program Files\\baseloader\\$f"
done
link=
for menu in "${menus[@]}"; do
  [ -f "$menu/baseloader console.lnk" ] && link="$menu/baseloader console.lnk"
done
[ -n "$link" ] || fail "no Start-menu entry baseloader\\baseloader console"
# It opens cmd in the user's documents with the help (the shortcut's own bytes, UTF-16).
tr -d '\0' <"$link" | grep -qi 'system32\\cmd.exe' || fail "the Start-menu entry does not start cmd.exe"
tr -d '\0' <"$link" | grep -qi 'help.cmd' || fail "the Start-menu entry does not show the help"
tr -d '\0' <"$link" | grep -qi 'Documents' || fail "the Start-menu entry does not open in the user's documents"
system_path | grep -qi 'Program Files\\baseloader' || fail "the folder is not on the system's PATH: $(system_path)"

# A new console, started in the user's documents, finds the program through PATH alone.
wineserver -k || true
wineserver -w
out=$(cd "$work" && wine cmd /c 'cd /d %USERPROFILE% && baseloader --version' </dev/null 2>&1 | tr -d '\r')
[ "$out" = "baseloader $version" ] || fail "baseloader --version from a new console gives: $out"

numbers=$(sed 's/[^0-9.].*//' <<<"$version")
for exe in baseloader baseloader-report; do
  info=$(wine "$win/version_info.exe" "$folder/$exe.exe" </dev/null 2>/dev/null | tr -d '\r')
  for want in "FixedFileVersion=$numbers.0" "CompanyName=The baseloader developers" \
    "FileVersion=$version" "ProductVersion=$version" "ProductName=baseloader" \
    "OriginalFilename=$exe.exe" "FileDescription=$exe: "; do
    grep -qF "$want" <<<"$info" || fail "$exe.exe: no $want in its version information: $info"
  done
done

wine msiexec /x 'Z:'"${work//\//\\}"'\baseloader.msi' /qn </dev/null >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log" >&2; fail "msiexec /x failed"; }
wineserver -w
[ ! -e "$folder" ] || fail "left after msiexec /x: $(find "$folder")"
for menu in "${menus[@]}"; do
  [ ! -e "$menu" ] || fail "the Start-menu folder is left after msiexec /x: $menu"
done
# Wine's msiexec takes the entry out but leaves its ';' behind (Windows
# takes both): the same list of folders.
[ "$(system_path | sed 's/;*$//')" = "$path_before" ] || fail "PATH after msiexec /x: $(system_path), before: $path_before"
wine reg query 'HKLM\Software\baseloader' </dev/null >/dev/null 2>&1 && fail "its registry key is left"
left=$(comm -13 <(echo "$files_before") <(snapshot) | grep -i baseloader || true)
[ -z "$left" ] || fail "left after msiexec /x: $left"
echo "msi-test: $(basename "$msi"): installed, baseloader --version through PATH in a new console, version information of both programs, Start-menu entry; removed, nothing left"
