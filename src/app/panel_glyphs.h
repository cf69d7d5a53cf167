// The characters of every text the panel shows that may come from outside the
// program (the transcript, device names, error texts), so that the fonts load a
// glyph for each before it is drawn as a replacement mark.
#pragma once

namespace talmoro::app {

class DictationApp;

void want_panel_glyphs(const DictationApp& app);

} // namespace talmoro::app
