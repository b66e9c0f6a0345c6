# Shared by the scripts: the Debian packages the project needs, installed only when missing.
# shellcheck shell=bash

VELMORA_PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libmodbus-dev qt6-base-dev libgl-dev fonts-noto-cjk)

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

# Configures and builds one preset; warnings stop the build in CI.
build_preset() {
  local preset=$1
  local werror=()
  [ -n "${CI:-}" ] && werror=(-DVELMORA_WERROR=ON)
  cmake --preset "$preset" "${werror[@]}"
  cmake --build --preset "$preset"
}
