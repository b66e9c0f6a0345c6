#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmora::testing {

// A fresh directory that is the working directory for the life of the object, since the program
// keeps config.ini and the history files in its working directory.
class TempDir {
 public:
  TempDir() : previous_(std::filesystem::current_path()) {
    // A name nobody else holds: create_directory says whether this one made it.
    std::random_device seed;
    std::mt19937_64 draw(seed());
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const auto candidate = std::filesystem::temp_directory_path() / ("velmora-test-" + std::to_string(draw()));
      if (std::filesystem::create_directory(candidate)) path_ = candidate;
    }
    if (path_.empty()) throw std::runtime_error("no temporary folder could be made");
    std::filesystem::current_path(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

// The working directory is `folder` while it lives.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~WorkingFolder() { std::filesystem::current_path(previous_); }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

// What opening a folder as a file gives: Windows refuses it as access denied.
#ifdef _WIN32
inline constexpr std::errc kFolderOpenedAsFile = std::errc::permission_denied;
#else
inline constexpr std::errc kFolderOpenedAsFile = std::errc::is_a_directory;
#endif

inline void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The lines of a file, each ended by its line feed; none for a missing file.
inline int lines(const std::filesystem::path& file) {
  const std::string text = readFile(file);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// The rows of a CSV file below its header; none for a missing file.
inline int rows(const std::filesystem::path& file) { return std::max(0, lines(file) - 1); }

// The rows of a CSV file below its header, each without its first field (the time) and its CR LF;
// none for a missing file.
inline std::vector<std::string> rowsAfterTime(const std::filesystem::path& file) {
  std::vector<std::string> rows;
  const std::string text = readFile(file);
  for (std::size_t start = text.find("\r\n"), end; start != std::string::npos; start = end) {
    start += 2;
    if ((end = text.find("\r\n", start)) == std::string::npos) break;
    const std::string row = text.substr(start, end - start);
    rows.push_back(row.substr(row.find(',') + 1));
  }
  return rows;
}

}  // namespace velmora::testing
