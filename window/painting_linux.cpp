/*
 * Decides from an environment value and the device folder whether OpenGL would run on the CPU, and
 * if so sets a variable for the browser engine to read.
 */
#include "painting_linux.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace qs {

bool softwareGraphics(const char* libglAlwaysSoftware, const std::string& devices) {
  // Unset, empty, "0" and "false" go on to the device checks; other text, even "no", returns true.
  if (libglAlwaysSoftware && *libglAlwaysSoftware && std::strcmp(libglAlwaysSoftware, "0") != 0 &&
      std::strcmp(libglAlwaysSoftware, "false") != 0)
    return true;
  struct stat st;
  if (::stat((devices + "/nvidia0").c_str(), &st) == 0) return false;
  DIR* dri = opendir((devices + "/dri").c_str());
  if (!dri) return true;
  bool renderNode = false;
  while (dirent* e = readdir(dri))
    if (std::strncmp(e->d_name, "renderD", 7) == 0) renderNode = true;
  closedir(dri);
  return !renderNode;
}

void choosePainting() {
  if (std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) return;
  if (softwareGraphics(std::getenv("LIBGL_ALWAYS_SOFTWARE"), "/dev"))
    setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

}  // namespace qs
