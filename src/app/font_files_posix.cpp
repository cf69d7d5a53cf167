#include "app/fonts.h"

namespace talmoro::app {

FontFiles system_font_files() {
  FontFiles files;
  // Debian's fonts-dejavu-core and fonts-symbola, then other distributions' places.
  files.text = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/TTF/DejaVuSans.ttf",
                "/usr/share/fonts/dejavu/DejaVuSans.ttf",
                "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf"};
  files.symbols = {"/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf",
                   "/usr/share/fonts/truetype/ancient-scripts/Symbola.ttf",
                   "/usr/share/fonts/TTF/Symbola.ttf", "/usr/share/fonts/gdouros-symbola/Symbola.ttf"};
  return files;
}

} // namespace talmoro::app
