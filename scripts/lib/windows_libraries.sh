# shellcheck shell=bash
# The libraries the Windows programs link that Debian ships no Windows build of: libmosquitto and
# SQLite, built from Debian's own source packages with the project's mingw-w64 toolchain. Built once
# into <folder>/prefix and kept there; a folder whose build was cut off is built again.
#   <prefix>/lib/libmosquitto_static.a, <prefix>/include/{mosquitto.h,mqtt_protocol.h}
#   <prefix>/sqlite/{sqlite3.c,sqlite3.h}    the single-file form, compiled by the project itself
#   <prefix>/include/nlohmann/               header-only, copied from Debian's package
# Needs: dpkg-dev (dpkg-source), tcl (SQLite's single file is made by a Tcl script), network.

windows_libraries() {
  local folder=$1 toolchain=$2
  local prefix=$folder/prefix
  [ -f "$prefix/complete" ] && return 0
  echo "Building libmosquitto and SQLite for Windows from Debian's sources into $folder (once; logs there)"
  rm -rf "$folder"
  mkdir -p "$folder/sources" "$prefix/lib" "$prefix/include" "$prefix/sqlite"
  fetch_debian_sources "$folder/sources" mosquitto sqlite3
  build_libmosquitto "$folder" "$toolchain"
  make_sqlite_single_file "$folder"
  cp -r /usr/include/nlohmann "$prefix/include/"
  touch "$prefix/complete"
}

# Debian's source packages, unpacked with Debian's patches applied, through an apt configuration of
# our own: the machine's sources list need not carry deb-src lines.
fetch_debian_sources() {
  local into=$1
  shift
  local apt=$into/apt
  mkdir -p "$apt/lists/partial"
  echo "deb-src http://deb.debian.org/debian bookworm main" >"$apt/sources.list"
  local options=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$apt/lists" -o APT::Sandbox::User=root)
  apt-get -q "${options[@]}" update >"$apt/update.log"
  (cd "$into" && apt-get -q "${options[@]}" source "$@" >"$apt/source.log")
}

# The client library alone, static, without threads (the publisher runs the client's loop on its own
# thread) and without TLS (that would need OpenSSL built for Windows on every run).
build_libmosquitto() {
  local folder=$1 toolchain=$2
  local source
  source=$(find "$folder/sources" -maxdepth 1 -type d -name 'mosquitto-*' | head -1)
  cmake -S "$source" -B "$folder/mosquitto" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DWITH_TLS=OFF -DWITH_THREADING=OFF -DWITH_STATIC_LIBRARIES=ON -DWITH_CJSON=OFF -DWITH_CLIENTS=OFF \
    -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_PLUGINS=OFF -DDOCUMENTATION=OFF -DWITH_SOCKS=OFF \
    -DWITH_UNIX_SOCKETS=OFF -DWITH_LIB_CPP=OFF >"$folder/mosquitto.log"
  cmake --build "$folder/mosquitto" --target libmosquitto_static >>"$folder/mosquitto.log"
  cp "$(find "$folder/mosquitto" -name libmosquitto_static.a | head -1)" "$folder/prefix/lib/"
  cp "$source/include/mosquitto.h" "$source/include/mqtt_protocol.h" "$folder/prefix/include/"
}

# SQLite's sources are a tree that a Tcl script folds into one C file; the folding is the same for
# every system, so it runs here with the machine's own compiler.
make_sqlite_single_file() {
  local folder=$1
  local source
  source=$(find "$folder/sources" -maxdepth 1 -type d -name 'sqlite3-*' | head -1)
  mkdir -p "$folder/sqlite"
  (cd "$folder/sqlite" && "$source/configure" --disable-tcl >configure.log && make sqlite3.c >make.log)
  cp "$folder/sqlite/sqlite3.c" "$folder/sqlite/sqlite3.h" "$folder/prefix/sqlite/"
}

# Qt for Windows (mingw-w64, shared): VELMORA_QT_WINDOWS when it names an unpacked Qt, such as an
# official Qt for MinGW on a Windows build machine; otherwise the tarball beside the project in
# ../shared/qt6-mingw, checked against its sha256 and unpacked once into <folder>/qt6-mingw. Prints
# the Qt's folder.
windows_qt() {
  local folder=$1
  if [ -n "${VELMORA_QT_WINDOWS:-}" ]; then
    echo "$VELMORA_QT_WINDOWS"
    return
  fi
  local tarball shipped
  shipped=$(cd .. && pwd)/shared/qt6-mingw
  tarball=$shipped/qt6-6.4.2-mingw-w64-x86_64.tar.xz
  if [ ! -f "$folder/qt6-mingw/unpacked" ]; then
    [ -f "$tarball" ] || { echo "No Qt for Windows: neither VELMORA_QT_WINDOWS nor $tarball" >&2; return 1; }
    (cd "$shipped" && sha256sum --quiet -c "$(basename "$tarball").sha256") >&2
    rm -rf "$folder/qt6-mingw"
    mkdir -p "$folder"
    tar -xJf "$tarball" -C "$folder"
    touch "$folder/qt6-mingw/unpacked"
  fi
  echo "$folder/qt6-mingw"
}
