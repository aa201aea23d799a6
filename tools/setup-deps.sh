#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Does nothing (and asks nothing of apt) when every package is present.
set -euo pipefail

packages=(
  cmake g++ make pkg-config git
  libmicrohttpd-dev libgnutls28-dev libjsmn-dev libsystemd-dev
  libpsl-dev publicsuffix libgtest-dev libgmock-dev libcurl4-gnutls-dev libbenchmark-dev
  iproute2 util-linux curl ca-certificates dpkg-dev python3 valgrind lintian
  libnss3-tools p11-kit p11-kit-modules chromium chromium-driver firefox-esr
  clang-14 libclang-rt-14-dev clang-format systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing Debian packages: ${missing[*]}"
  # env carries the setting through sudo, which resets the environment.
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page client's test tools (puppeteer-core, typescript), pinned by its
# lock file; installed again only when the lock file changes.
top=$(cd "$(dirname "$0")/.." && pwd)
client="$top/clients/js"
if [ -f "$client/package-lock.json" ] && command -v npm >/dev/null 2>&1; then
  stamp="$client/node_modules/.package-lock.json"
  if [ ! -f "$stamp" ] || [ "$client/package-lock.json" -nt "$stamp" ]; then
    echo "Installing the page client's test tools (npm ci)"
    (cd "$client" && npm ci --no-audit --no-fund --loglevel=error) ||
      echo "npm ci failed: the client's browser tests will be skipped" >&2
  fi
fi
