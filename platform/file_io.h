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

// Writes `bytes` to a new file beside `path` and renames it over `path`, so that a reader,
// a crash or a full disk sees either the old file whole or the new one whole, never a mixture.
//  - Where `path` is a symbolic link, the file it points to is replaced and the link stays; a link
//    to a file that does not exist makes that file, if its folder does.
//  - The file keeps the permission bits of the file it replaces, and its owner and group where the
//    system lets us give them.
//  - In a folder that takes no new file, a file we may write is written in place instead.
std::error_code replaceFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace velmora
