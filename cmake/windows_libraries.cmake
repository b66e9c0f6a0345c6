# What the publishing room links on Windows, from scripts/lib/windows_libraries.sh's folder: the
# same target names as the Linux build gets from its system packages.
set(VELMORA_WINDOWS_LIBRARIES "${CMAKE_BINARY_DIR}/libraries/prefix" CACHE PATH
    "libmosquitto, SQLite and nlohmann-json for the Windows build (scripts/windows makes them)")
if(NOT EXISTS "${VELMORA_WINDOWS_LIBRARIES}/complete")
  message(FATAL_ERROR "No Windows libraries in ${VELMORA_WINDOWS_LIBRARIES}: scripts/windows builds them")
endif()

add_library(Mosquitto::libmosquitto STATIC IMPORTED GLOBAL)
set_target_properties(Mosquitto::libmosquitto PROPERTIES
  IMPORTED_LOCATION "${VELMORA_WINDOWS_LIBRARIES}/lib/libmosquitto_static.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VELMORA_WINDOWS_LIBRARIES}/include"
  INTERFACE_COMPILE_DEFINITIONS LIBMOSQUITTO_STATIC
  INTERFACE_LINK_LIBRARIES ws2_32)

# SQLite's single C file, compiled as part of the build with its own defaults (thread-safe).
enable_language(C)
add_library(velmora_sqlite3 STATIC "${VELMORA_WINDOWS_LIBRARIES}/sqlite/sqlite3.c")
target_include_directories(velmora_sqlite3 SYSTEM PUBLIC "${VELMORA_WINDOWS_LIBRARIES}/sqlite")
target_compile_definitions(velmora_sqlite3 PRIVATE SQLITE_OMIT_LOAD_EXTENSION SQLITE_DQS=0)
target_compile_options(velmora_sqlite3 PRIVATE -w)  # not our code: its warnings are not ours to act on
add_library(SQLite::SQLite3 ALIAS velmora_sqlite3)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${VELMORA_WINDOWS_LIBRARIES}/include")
