#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora {

// Writes all of `bytes` to `fd`, going on after a short write or an interrupted one.
std::error_code writeAll(int fd, std::string_view bytes);

// The whole file. ENOENT when it does not exist.
std::error_code readWholeFile(const std::filesystem::path& path, std::string& bytes);

// Writes `bytes` to a new file beside `target` and renames it over `target`, so that a reader,
// a crash or a full disk sees either the old file whole or the new one whole, never a mixture.
// The file keeps the permission bits of the file it replaces.
std::error_code replaceFile(const std::filesystem::path& target, std::string_view bytes);

}  // namespace velmora
