#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing kestrel needs, or
# the packages named as arguments instead, and nothing when they are all
# present already. The versioned Boost package is named on purpose: the
# unversioned one is 1.74 and conflicts with it.
set -euo pipefail
packages=(g++ cmake ninja-build libboost1.81-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev openssl curl python3 nftables
  clang-14 libclang-rt-14-dev tinyproxy-bin)
if [ $# -gt 0 ]; then
  packages=("$@")
fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
