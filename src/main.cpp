// The program: finds and creates the configuration directory, then runs the window on it.
#include <cstdio>
#include <cstdlib>

#include "app.hpp"

int main(int argc, char** argv) {
  namespace gui = porvane::gui;
  const std::filesystem::path dir = gui::config_dir(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  if (auto made = gui::create_config_dir(dir); !made) {
    std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), made.failure().c_str());
    return 1;
  }
  return gui::run(dir, argc, argv);
}
