#!/usr/bin/env bash
# Installs what the project needs from Debian's packages (skipping what is already
# there), then configures and builds into ./build. Safe to run again. CMake options given as
# arguments (-DNAME=VALUE) are written into the build folder's settings on every run, whatever
# it was configured with before.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libopencv-dev libraw-dev libopenexr-dev
  qt6-base-dev libqt6svg6 libgl-dev
  libeigen3-dev nlohmann-json3-dev libssl-dev
  libtiff-dev libpng-dev libjpeg-dev libexif-dev libicu-dev
  libgtest-dev libbenchmark-dev libfftw3-dev
  xvfb xauth fonts-inter fonts-dejavu-core
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

BUILD_DIR=${BUILD_DIR:-build}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
elif (($#)); then
  cmake -S . -B "$BUILD_DIR" "$@"
fi
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
