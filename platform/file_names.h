#pragma once

// Inside the platform room only.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "platform/file_handle.h"

namespace velmora {

// A name beside `target` that no other save, of this process or another, takes at the same time.
std::filesystem::path temporaryNameBeside(const std::filesystem::path& target, unsigned long processId);

// Reads on from where the last read ended: `got` is 0 at the end of the file.
std::error_code readNext(const FileHandle& file, std::span<char> into, std::size_t& got);

// Reads on until the end of the file or `most` bytes, whichever comes first.
std::error_code readUpTo(const FileHandle& file, std::size_t most, std::string& bytes);

}  // namespace velmora
