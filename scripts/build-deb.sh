#!/usr/bin/env bash
# Builds the Debian package into build/deb, from a copy of the files git
# tracks in this tree (edits included), so the build leaves the tree and its
# parent directory alone. Installs the build dependencies when missing.
#   scripts/build-deb.sh
#   apt-get install ./build/deb/kestrel_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
if ! dpkg-query -W -f='${Status}' dpkg-dev 2>/dev/null | grep -q 'install ok installed'; then
  apt-get update
  apt-get install -y --no-install-recommends dpkg-dev
fi
if ! dpkg-checkbuilddeps 2>/dev/null; then
  apt-get update
  apt-get build-dep -y --no-install-recommends ./
fi

version=$(dpkg-parsechangelog -SVersion)
project_version=$(sed -n 's/^project(kestrel VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
if [ "$version" != "$project_version" ]; then
  echo "debian/changelog is at $version but CMakeLists.txt at $project_version" >&2
  exit 1
fi

out=build/deb
src="$out/kestrel-$version"
rm -rf "$out"
mkdir -p "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$src"
else
  tar --exclude=./build --exclude=./.local --exclude=./.cache -cf - . | tar -xf - -C "$src"
fi

(cd "$src" && dpkg-buildpackage -us -uc -b --jobs-try=auto)

if command -v lintian >/dev/null; then
  lintian "$out"/kestrel_"$version"_*.deb
fi
ls -l "$out"/*.deb
