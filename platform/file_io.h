#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_handle.h"

namespace velmora {

// Opening a file. Where it does not open, the handle owns nothing and `error` says why.
FileHandle openToRead(const std::filesystem::path& path, std::error_code& error);
// For writing anywhere in it; made, empty, where it does not exist.
FileHandle openToWrite(const std::filesystem::path& path, std::error_code& error);
// For appending, made where it does not exist, and locked for as long as the handle stays open against
// every other writer that takes the same lock (another copy of the program, a process beside it). Never
// waits for the lock: a file held by another fails with resource_unavailable_try_again.
FileHandle openToAppendLocked(const std::filesystem::path& path, std::error_code& error);

// Which file a handle is on: the device and inode here, the volume serial number and file index on
// Windows. A rename keeps it, so a file is still known after it has been renamed.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileStatus {
  FileIdentity identity;
  std::uint64_t size = 0;
  bool regular = false;  // a plain file: not a device, a pipe or a folder
};
std::error_code statusOf(const FileHandle& file, FileStatus& status);

// Writes all of `bytes`, going on after a short write or an interrupted one: at the end of a file opened
// for appending, else where the last write ended.
std::error_code writeAll(const FileHandle& file, std::string_view bytes);
std::error_code writeAt(const FileHandle& file, std::uint64_t offset, std::string_view bytes);

// Fills `into` from `offset` on and returns how much it filled: less at the end of the file, or where a
// read fails, which a later read meets again.
std::size_t readAt(const FileHandle& file, std::uint64_t offset, std::span<char> into);

std::error_code truncateTo(const FileHandle& file, std::uint64_t size);

// What was written to `file` is on the disk when this returns, so that a power cut keeps it.
std::error_code syncData(const FileHandle& file);
// The same for the names made and removed in `folder`.
std::error_code syncFolder(const std::filesystem::path& folder);

// Whether this user may list `folder` and make and remove files in it, asked before anything is tried.
std::error_code checkFolderAccess(const std::filesystem::path& folder);

// Renames `from` to `to` in one step, replacing a file `to` was, so that a stop at any moment leaves one
// of them whole. Also a file that another holds open, where it shares it (as every file of ours does).
std::error_code moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Why `fileName` could not be written, in the operator's words: held by another program, no
// permission, disk full, a read-only folder, or the system's own text for anything else.
std::string writeFailureText(std::error_code error, const std::string& fileName);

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
