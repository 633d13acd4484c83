#!/usr/bin/env bash
# Cross-builds the agent, fully static, for 64-bit Arm (preset
# aarch64-static), with the link library's and the policy's unit tests, and
# runs them under qemu-user. Installs the cross packages when missing, which
# adds arm64 to dpkg's architectures (multiarch).
set -euo pipefail
cd "$(dirname "$0")/.."

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
fi
scripts/install-deps.sh cmake ninja-build file libboost1.81-dev g++-aarch64-linux-gnu qemu-user \
  libssl-dev:arm64 libgtest-dev:arm64

cmake --preset aarch64-static
cmake --build --preset aarch64-static

dir=build/aarch64-static
qemu=$(command -v qemu-aarch64 || command -v qemu-aarch64-static)
file "$dir/agents/kestrel/kestrel"
"$qemu" "$dir/agents/kestrel/kestrel" -h
status=0
"$qemu" "$dir/tests/link_tests" || status=1
"$qemu" "$dir/tests/policy_tests" || status=1
exit $status
