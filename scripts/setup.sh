#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian machine (only what is missing).
set -euo pipefail

# What the build and the demos need (`make build`, `make demo`,
# `make demo-gateway`): the compilers and libraries, the mosquitto broker the
# gateway's demo starts and mosquitto-clients for the mosquitto_sub line it
# suggests. With --tests also what only the test suite uses (`make test`):
# locales (the de_DE sources of the decimal-comma test locale), openssl
# (the gateway tests' certificates), headless Chromium and Selenium for the
# web page, the Prometheus parser. With --bench Google Benchmark.
packages=(cmake g++ make libgtest-dev libgmock-dev libcli11-dev libtomlplusplus-dev libsqlite3-dev
          libmosquitto-dev nlohmann-json3-dev libcpp-httplib-dev mosquitto mosquitto-clients)
for option in "$@"; do
  case "$option" in
    --tests) packages+=(locales openssl chromium chromium-driver python3-selenium python3-prometheus-client) ;;
    --bench) packages+=(libbenchmark-dev) ;;
  esac
done
# --list: the packages, one a line, and nothing installed.
for option in "$@"; do
  if [ "$option" = --list ]; then
    printf '%s\n' "${packages[@]}"
    exit 0
  fi
done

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
