# Shared by the scripts: the Debian packages the project needs, installed only when missing.
# shellcheck shell=bash

# Xvfb and xdotool let the end-to-end test drive the real window with real X input, openbox and
# xprop put a window manager in between as on a desktop; the broker
# (mosquitto) and openssl serve the publishing tests; poppler-utils reads back the daily report's PDF.
VELMORA_PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libmodbus-dev qt6-base-dev qt6-charts-dev libqt6opengl6-dev libgl-dev
  fonts-noto-cjk qt6-translations-l10n xvfb xdotool openbox x11-utils
  libmosquitto-dev libsqlite3-dev nlohmann-json3-dev mosquitto openssl zlib1g-dev poppler-utils)

ensure_packages() {
  local missing=() pkg
  for pkg in "${VELMORA_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

# Configures and builds one preset, all of it or the targets named after it; warnings stop the
# build in CI.
build_preset() {
  local preset=$1
  shift
  local werror=() targets=()
  [ -n "${CI:-}" ] && werror=(-DVELMORA_WERROR=ON)
  [ $# -gt 0 ] && targets=(--target "$@")
  cmake --preset "$preset" "${werror[@]}"
  cmake --build --preset "$preset" "${targets[@]}"
}
