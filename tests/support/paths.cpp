/*
 * Gives the test data folder fixed at build time and makes unique temporary directories with
 * mkdtemp, removing them recursively on destruction and ignoring any error.
 */
#include "paths.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace porvane::testing {

std::filesystem::path test_data_dir() { return PORVANE_TEST_DATA_DIR; }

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
