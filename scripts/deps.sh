#!/usr/bin/env bash
# Installs the Debian packages satcon needs to build, test and run its demo. Installs only
# what is missing, so a machine that has everything is left alone.
set -euo pipefail
pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev python3
      libncurses-dev libvterm-dev pkgconf direwolf nlohmann-json3-dev libsqlite3-dev libsqlitecpp-dev
      libcurl4-openssl-dev libcpp-httplib-dev rapidjson-dev libfmt-dev python3-sgp4 libjs-dygraphs
      chromium chromium-driver python3-selenium strace systemd)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
echo "Installing: ${missing[*]}" >&2
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
