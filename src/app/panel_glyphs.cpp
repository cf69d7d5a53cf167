/*
 * Passes every text that may come from outside the program to the fonts' glyph request, and does
 * nothing when no request is set.
 */
#include "app/panel_glyphs.h"

#include <variant>

#include "app/dictation_app.h"

namespace talmoro::app {

void want_panel_glyphs(const DictationApp& app) {
  const auto& want = app.fonts.want_glyphs;
  if (!want) return;
  want(app.transcript);
  want(app.pending_text);
  want(app.status);
  for (const auto& name : app.input_devices)
    want(name);
  for (const auto& gpu : app.gpus)
    want(gpu.name);
  std::visit(
      [&](const auto& status) {
        // Only download-status alternatives that have a text member are passed.
        if constexpr (requires { status.text; }) want(status.text);
      },
      app.download_status.value);
}

} // namespace talmoro::app
