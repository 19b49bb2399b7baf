// How the browser paints the page on a machine without a graphics processor.
#pragma once

#include <string>

namespace qs {

// True when OpenGL can only be the software renderer: LIBGL_ALWAYS_SOFTWARE asks for it
// (`libglAlwaysSoftware` is its value, null when unset), or `devices` (/dev) holds neither
// a render node (dri/renderD*) nor an NVIDIA device (nvidia0).
bool softwareGraphics(const char* libglAlwaysSoftware, const std::string& devices);

// Before the browser starts, with no other thread running: on software OpenGL the page is
// painted by the CPU. WebKitGTK otherwise paints it through OpenGL, which the software
// renderer then emulates on the CPU at several times the cost (a full page's first paint:
// a good part of a second). The user's own WEBKIT_SKIA_ENABLE_CPU_RENDERING stays.
void choosePainting();

}  // namespace qs
