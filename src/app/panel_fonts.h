// The fonts the main panel draws with, registered by the window shell in Dear
// ImGui's font atlas. A null entry draws in the current (default) font, as tests do.
#pragma once

#include <functional>
#include <string_view>

struct ImFont;

namespace talmoro::app {

struct PanelFonts {
  ImFont* heading = nullptr;    // the "Talmoro" heading
  ImFont* button = nullptr;     // size 20: the Record / Stop text
  ImFont* state = nullptr;      // size 16: the state label
  ImFont* transcript = nullptr; // size 14, proportional: the live transcript
  // Asks for the glyphs of a text that the panel shows in the body or transcript
  // font; those the atlas lacks are loaded before the next frame. Unset in tests.
  std::function<void(std::string_view)> want_glyphs;
};

} // namespace talmoro::app
