#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian machine (only what is missing).
set -euo pipefail

# locales: the de_DE sources from which the build makes its decimal-comma
# test locale (localedef).
packages=(cmake g++ make libgtest-dev libgmock-dev libcli11-dev locales
          libtomlplusplus-dev libsqlite3-dev libmosquitto-dev nlohmann-json3-dev mosquitto openssl
          libcpp-httplib-dev chromium chromium-driver python3-selenium python3-prometheus-client)
case "${1:-}" in
  --bench) packages+=(libbenchmark-dev) ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
