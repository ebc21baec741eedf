#!/usr/bin/env bash
# Installs what the Windows cross build and its Wine tests need on a fresh
# Debian machine (only what is missing): the 32-bit MinGW-w64 compiler with
# POSIX threads (std::thread and std::mutex in the simulators), Wine with its
# 32-bit half, which needs the i386 architecture, and GoogleTest's sources.
set -euo pipefail

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# googletest: the GoogleTest sources that the Windows test programs are built
# with (the cross compiler cannot use the Linux libraries of libgtest-dev).
packages=(cmake make g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386 googletest)

update_done=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "setup-windows: adding the i386 architecture"
  $sudo dpkg --add-architecture i386
  $sudo apt-get update -qq
  update_done=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup-windows: installing ${missing[*]}"
  start=$(date +%s)
  ((update_done)) || $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  echo "setup-windows: installed in $(($(date +%s) - start)) s"
fi
