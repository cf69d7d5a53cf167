// Talmoro: the window loop runs the dictation application until "Exit" is chosen.
#include <memory>

#include "app/create_app.h"
#include "app/window_shell.h"
#include "platform/diagnostics.h"

int main() {
  using namespace talmoro;
  const auto outcome = app::run_window(app::window_options(), [](const app::CreationContext& context) {
    return std::make_unique<app::DictationWindowApp>(app::create_app(context));
  });
  if (!outcome) {
    platform::diag("Error: {}", outcome.error());
    return 1;
  }
  return 0;
}
