// Saves what a window shows as a PNG, straight from the X server.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace talmoro::testing {

// Writes the window's current contents (24-bit TrueColor displays, as Xvfb's) to
// `path`; false when the window cannot be read or the file cannot be written.
bool save_screenshot(Display* display, Window window, const std::filesystem::path& path);

// The window's pixels as 8-bit RGB, row by row; empty when it cannot be read.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};
Pixels read_pixels(Display* display, Window window);

} // namespace talmoro::testing
