#include "app/settings.h"

int main() {
  // The window shell and everything it wires together come with the application
  // shell; until then the program only reads its settings.
  (void)talmoro::app::load_config();
  return 0;
}
