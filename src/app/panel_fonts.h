// The fonts the main panel draws with, registered by the window shell in Dear
// ImGui's font atlas. A null entry draws in the current (default) font, as tests do.
#pragma once

struct ImFont;

namespace talmoro::app {

struct PanelFonts {
  ImFont* heading = nullptr;    // the "Talmoro" heading
  ImFont* button = nullptr;     // size 20: the Record / Stop text
  ImFont* state = nullptr;      // size 16: the state label
  ImFont* transcript = nullptr; // size 14, proportional: the live transcript
};

} // namespace talmoro::app
