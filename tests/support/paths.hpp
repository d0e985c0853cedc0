#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace porvane::testing {

// The project's test data folder (tests/data).
std::filesystem::path test_data_dir();

// A fresh, empty temporary directory removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace porvane::testing
