// The main panel: the heading, then the download view while the model files are
// missing, else the transcript, the Record / Stop button, the state and status
// lines and the three settings. Drawn with Dear ImGui once per frame, filling the
// window; it applies the user's changes to the application directly.
#pragma once

#include "app/dictation_app.h"

namespace talmoro::app {

struct DrawnPanel {
  // Something on the panel moves with time alone (the busy bar), so it needs frames
  // without input.
  bool animates = false;
};

DrawnPanel draw_main_panel(DictationApp& app);

} // namespace talmoro::app
