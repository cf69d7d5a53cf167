/*
 * Reads a viewable window's pixels straight from the X server into a packed 8-bit RGB buffer, then
 * writes that buffer as a PNG through stb_image_write, whose implementation is compiled into this
 * file with its own warnings silenced.
 */
#include "screenshot.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace talmoro::testing {

Pixels read_pixels(Display* display, Window window) {
  Pixels pixels;
  XWindowAttributes attributes{};
  // An unmapped or unreadable window gives empty pixels instead of being read.
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
    return pixels;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!image) return pixels;
  pixels.width = attributes.width;
  pixels.height = attributes.height;
  pixels.rgb.reserve(static_cast<std::size_t>(pixels.width) * pixels.height * 3);
  for (int y = 0; y < pixels.height; ++y) {
    for (int x = 0; x < pixels.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      // The fixed shifts of 16 and 8 fit the 24-bit TrueColor layout, where red is 0xff0000, green
      // 0x00ff00 and blue 0x0000ff. For example, 0x12AB34 yields 0x12, 0xAB, 0x34.
      pixels.rgb.push_back(static_cast<std::uint8_t>((p & image->red_mask) >> 16));
      pixels.rgb.push_back(static_cast<std::uint8_t>((p & image->green_mask) >> 8));
      pixels.rgb.push_back(static_cast<std::uint8_t>(p & image->blue_mask));
    }
  }
  XDestroyImage(image);
  return pixels;
}

bool save_screenshot(Display* display, Window window, const std::filesystem::path& path) {
  const Pixels pixels = read_pixels(display, window);
  // An empty buffer stands for a failed read; a zero-sized window also lands here.
  if (pixels.rgb.empty()) return false;
  // The row stride is width*3 because rows are packed with no padding. stbi_write_png returns 0 on
  // failure.
  return stbi_write_png(path.c_str(), pixels.width, pixels.height, 3, pixels.rgb.data(), pixels.width * 3) !=
         0;
}

} // namespace talmoro::testing
