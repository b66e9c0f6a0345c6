#include "platform/file_io.h"

#include <limits>

#include "platform/file_names.h"
#include "platform/win32/win32_error.h"

namespace velmora {
namespace {

// Every file of ours is shared for reading, writing and renaming, as a file on Linux is: the trend
// reads History.csv while the line appends to it, and the roll-over renames it while it is open. Who
// may write is settled by the lock, not by the sharing.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

FileHandle openWith(const std::filesystem::path& path, DWORD access, DWORD disposition, std::error_code& error,
                    DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  const HANDLE handle = CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  FileHandle file(win32::nativeOf(handle));
  error = file.isOpen() ? std::error_code{} : lastError();
  return file;
}

// Windows' byte-range locks are mandatory: a lock on the data would stop the trend from reading it. So
// the writers' lock sits on one byte far beyond any end the file will ever reach, which only other
// lockers meet.
OVERLAPPED lockPlace() {
  OVERLAPPED place{};
  place.Offset = 0xFFFFFFFE;
  place.OffsetHigh = 0x7FFFFFFF;
  return place;
}

OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED place{};
  place.Offset = static_cast<DWORD>(offset);
  place.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return place;
}

DWORD chunkOf(std::size_t size) {
  return static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max() / 2));
}

std::error_code writeFrom(HANDLE file, std::string_view bytes, OVERLAPPED* place) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunkOf(bytes.size()), &written, place)) return lastError();
    bytes.remove_prefix(written);
    if (place) {
      const std::uint64_t next = ((std::uint64_t{place->OffsetHigh} << 32) | place->Offset) + written;
      *place = at(next);
    }
  }
  return {};
}

// A read of what the file holds from `offset` on: 0 at its end, or where the read fails.
DWORD readFrom(HANDLE file, std::uint64_t offset, std::span<char> into) {
  OVERLAPPED place = at(offset);
  DWORD got = 0;
  if (!ReadFile(file, into.data(), chunkOf(into.size()), &got, &place)) return 0;
  return got;
}

bool isReadOnly(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

bool isThere(const std::filesystem::path& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

FileHandle openToRead(const std::filesystem::path& path, std::error_code& error) {
  return openWith(path, GENERIC_READ, OPEN_EXISTING, error);
}

FileHandle openToWrite(const std::filesystem::path& path, std::error_code& error) {
  return openWith(path, GENERIC_WRITE, OPEN_ALWAYS, error);
}

FileHandle openToAppendLocked(const std::filesystem::path& path, std::error_code& error) {
  // Written at the file's pointer, set to its end once the lock is held: no other writer of ours moves
  // the end while it is held, and the pointer, unlike an append-only handle, lets a partial row be cut.
  FileHandle file = openWith(path, GENERIC_WRITE | GENERIC_READ, OPEN_ALWAYS, error);
  if (error) return file;
  OVERLAPPED place = lockPlace();
  const LARGE_INTEGER none{};
  if (!LockFileEx(win32::handleOf(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &place) ||
      !SetFilePointerEx(win32::handleOf(file), none, nullptr, FILE_END)) {
    error = lastError();
    file = FileHandle();
  }
  return file;
}

std::error_code statusOf(const FileHandle& file, FileStatus& status) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(win32::handleOf(file), &info)) return lastError();
  status = {.identity = {.volume = info.dwVolumeSerialNumber,
                         .index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow},
            .size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
            .regular = GetFileType(win32::handleOf(file)) == FILE_TYPE_DISK &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0};
  return {};
}

std::error_code writeAll(const FileHandle& file, std::string_view bytes) {
  return writeFrom(win32::handleOf(file), bytes, nullptr);
}

std::error_code writeAt(const FileHandle& file, std::uint64_t offset, std::string_view bytes) {
  OVERLAPPED place = at(offset);
  return writeFrom(win32::handleOf(file), bytes, &place);
}

std::size_t readAt(const FileHandle& file, std::uint64_t offset, std::span<char> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    const DWORD n = readFrom(win32::handleOf(file), offset + got, into.subspan(got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

std::error_code truncateTo(const FileHandle& file, std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(win32::handleOf(file), FileEndOfFileInfo, &end, sizeof end)) return lastError();
  // The pointer of an appending handle goes back to the new end with it.
  LARGE_INTEGER none{};
  return SetFilePointerEx(win32::handleOf(file), none, nullptr, FILE_END) ? std::error_code{} : lastError();
}

std::error_code syncData(const FileHandle& file) {
  return FlushFileBuffers(win32::handleOf(file)) ? std::error_code{} : lastError();
}

// Windows writes a folder's names through with the rename itself (MOVEFILE_WRITE_THROUGH); a folder
// cannot be flushed on its own without administrator rights.
std::error_code syncFolder(const std::filesystem::path& folder) {
  return GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES ? lastError() : std::error_code{};
}

// Who may write a folder is settled by its access list, which only the system can weigh against the
// user's groups and privileges; a file that is made and gone again asks it exactly that.
std::error_code checkFolderAccess(const std::filesystem::path& folder) {
  std::error_code error;
  const FileHandle probe = openWith(temporaryNameBeside(folder / "access", GetCurrentProcessId()),
                                    GENERIC_WRITE | DELETE, CREATE_NEW, error,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
  return error;
}

std::error_code readNext(const FileHandle& file, std::span<char> into, std::size_t& got) {
  DWORD n = 0;
  if (!ReadFile(win32::handleOf(file), into.data(), chunkOf(into.size()), &n, nullptr)) return lastError();
  got = n;
  return {};
}

std::error_code moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? std::error_code{}
                                                                                                 : lastError();
}

std::error_code replaceFile(const std::filesystem::path& path, std::string_view bytes) {
  // A replace would go over a file its owner made read-only; honour that instead.
  if (isReadOnly(path)) return std::make_error_code(std::errc::permission_denied);
  const std::filesystem::path temporary = temporaryNameBeside(path, GetCurrentProcessId());
  std::error_code error;
  FileHandle file = openWith(temporary, GENERIC_WRITE, CREATE_NEW, error);
  if (error) return error;
  error = writeAll(file, bytes);
  if (!error) error = syncData(file);
  if (const auto closeError = file.close(); !error) error = closeError;
  // ReplaceFileW keeps the replaced file's access list and attributes, as a save on Linux keeps its mode.
  if (!error && isThere(path) &&
      !ReplaceFileW(std::filesystem::absolute(path).c_str(), std::filesystem::absolute(temporary).c_str(), nullptr,
                    REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
    error = lastError();
  if (!error && !isThere(path)) error = moveReplacing(temporary, path);
  if (error) DeleteFileW(temporary.c_str());
  return error;
}

}  // namespace velmora
