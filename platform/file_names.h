#pragma once

// Inside the platform room only.

#include <filesystem>

namespace velmora {

// A name beside `target` that no other save, of this process or another, takes at the same time.
std::filesystem::path temporaryNameBeside(const std::filesystem::path& target, unsigned long processId);

}  // namespace velmora
