#!/usr/bin/env bash
# Installs, from Debian's packages, what the build, the tests, the benchmarks and
# the demo need. Installs only what is missing; quick when everything is there.
set -euo pipefail
PACKAGES=(
  cmake ninja-build g++ pkg-config
  libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format
  iproute2 util-linux procps psmisc python3
  openssh-server openssh-client curl
  dante-server tinyproxy microsocks stunnel4 vsftpd
)
missing=()
for p in "${PACKAGES[@]}"; do
  if [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) != *"install ok installed"* ]]; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "setup: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# Servers used only by the tests must not start on their own at install time.
# A policy file that was there before is left as it was.
made_policy=0
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  made_policy=1
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
[ "$made_policy" = 1 ] && $SUDO rm -f /usr/sbin/policy-rc.d
exit 0
