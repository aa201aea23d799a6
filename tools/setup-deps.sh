#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Does nothing (and asks nothing of apt) when every package is present.
set -euo pipefail

packages=(
  cmake g++ make pkg-config git
  libmicrohttpd-dev libgnutls28-dev libjsmn-dev
  libgtest-dev libgmock-dev libcurl4-gnutls-dev libbenchmark-dev
  iproute2 util-linux
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing Debian packages: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
