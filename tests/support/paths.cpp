#include "paths.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace porvane::testing {

std::optional<std::filesystem::path> shared_dir() {
  std::filesystem::path p = PORVANE_SHARED_DIR;
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return p;
  return std::nullopt;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "porvane-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace porvane::testing
