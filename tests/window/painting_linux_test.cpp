// Which machines count as having only software OpenGL, whose page is then painted by the CPU.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "painting_linux.h"

namespace fs = std::filesystem;

namespace {

struct DevicesFolder {
  fs::path root;
  DevicesFolder() {
    std::string tmpl = (fs::temp_directory_path() / "qs-devices-XXXXXX").string();
    root = mkdtemp(tmpl.data());
  }
  ~DevicesFolder() { fs::remove_all(root); }
  void add(const std::string& relative) {
    fs::create_directories((root / relative).parent_path());
    std::ofstream(root / relative).put('\n');
  }
};

TEST(Painting, SoftwareOpenGLIsToldApart) {
  struct Case {
    const char* devices;  // files under the folder, ' '-separated
    const char* libglAlwaysSoftware;
    bool software;
  } const cases[] = {
      {"", nullptr, true},                           // no dri folder at all
      {"dri/card0", nullptr, true},                  // a display device but no render node
      {"dri/card0 dri/renderD128", nullptr, false},  // a graphics processor
      {"nvidia0", nullptr, false},                   // NVIDIA's own driver, no render node
      {"dri/renderD128", "1", true},                 // software asked for
      {"dri/renderD128", "0", false},                // ... or not
      {"dri/renderD128", "", false},
      {"dri/renderD128", "false", false},
  };
  for (const Case& c : cases) {
    DevicesFolder dev;
    std::string list = c.devices;
    for (std::size_t at = 0; at < list.size();) {
      std::size_t end = list.find(' ', at);
      if (end == std::string::npos) end = list.size();
      dev.add(list.substr(at, end - at));
      at = end + 1;
    }
    EXPECT_EQ(qs::softwareGraphics(c.libglAlwaysSoftware, dev.root.string()), c.software)
        << "devices \"" << c.devices << "\", LIBGL_ALWAYS_SOFTWARE "
        << (c.libglAlwaysSoftware ? c.libglAlwaysSoftware : "unset");
  }
}

TEST(Painting, TheUsersOwnChoiceStays) {
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  qs::choosePainting();
  EXPECT_STREQ(std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "0");

  unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  qs::choosePainting();
  EXPECT_STREQ(std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "1");
}

}  // namespace
