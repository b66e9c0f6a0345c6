#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace velmora {

// What reading a file that keeps a secret gave.
struct PrivateFileRead {
  std::optional<std::string> bytes = std::nullopt;  // where the file could be read and is private
  std::error_code error = {};  // why it could not be read
  // Where it could be read but is not private: what it must be and what it is, in the operator's
  // words, never with its content.
  std::string exposure = {};
};

// Up to `most` bytes of a plain file that is the running user's own and that no other user may read
// or write: mode 600 or 400 here; on Windows an access list that grants no account but the owner, the
// system and the administrators (who may read every file anyway).
PrivateFileRead readPrivateFile(const std::filesystem::path& path, std::size_t most);

// This machine's name on the network, or nothing where the system gives none.
std::string hostName();

}  // namespace velmora
