// One end-to-end run of the program: a private X display with a tray host, a
// private PulseAudio server whose null sink "mic" is the microphone, a settings
// folder and a model cache of its own, and the program itself as a child process;
// plus what a user does to it (keys, clicks, the clipboard) and what can be seen of
// it (its window, its pixels, its exit).
//
// Built with TALMORO_WINE_RUN, the program is the cross-built talmoro.exe under
// Wine, in a Wine prefix of the run's own: the settings folder and the model cache
// are then the ones Windows gives the user (%APPDATA% and the profile folder inside
// that prefix), and Wine's own processes end with the run.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/pulse_server.h"
#include "env_guard.h"
#include "platform/x_session.h"
#include "screenshot.h"
#include "temp_dir.h"

namespace talmoro::testing {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// A box of pixels in window coordinates.
struct Box {
  int left = 0, top = 0, right = -1, bottom = -1;
  bool empty() const { return right < left; }
  int centre_x() const { return (left + right) / 2; }
  int centre_y() const { return (top + bottom) / 2; }
};

// The UI's own colours, as the panel draws them.
inline constexpr Rgb kRecordFill{50, 140, 80};
inline constexpr Rgb kStopFill{200, 50, 50};
inline constexpr Rgb kRecordingLabel{255, 100, 100};
inline constexpr Rgb kCopiedNote{100, 200, 100};
inline constexpr Rgb kErrorLine{255, 0, 0};
inline constexpr Rgb kFrameFill{29, 47, 73};   // combo boxes
inline constexpr Rgb kChosenEntry{34, 60, 91}; // the chosen entry of an open list

// A whole file's text ("" when it cannot be read).
std::string read_text(const std::filesystem::path& path);

// Pixels drawn in `colour` (text edges blended into the background count when
// they are mostly that colour), and the box around them.
struct ColourMatch {
  int count = 0;
  Box box;
};
ColourMatch find_colour(const Pixels& pixels, Rgb colour);

// Horizontal bands of the rows of `area` in which at least `min_count` pixels
// count, top to bottom, each as wide as its counted pixels.
std::vector<Box> row_bands(const Box& area, int min_count, const std::function<bool(int x, int y)>& counts);

// Horizontal bands of rows that hold at least `min_width` pixels of exactly
// `colour` (such as the frames of combo boxes), top to bottom.
std::vector<Box> colour_bands(const Pixels& pixels, Rgb colour, int min_width);

class E2eSession {
public:
  // Which programs the runs need; the first one missing, if any.
  static std::optional<std::string> missing_program();

  // Starts the display, the tray host and the sound server; an error text on failure.
  std::optional<std::string> start(const std::vector<audio::testing::NullSink>& extra_sinks = {});

  // Whether the program runs as talmoro.exe under Wine.
  static constexpr bool under_wine() {
#ifdef TALMORO_WINE_RUN
    return true;
#else
    return false;
#endif
  }

  const std::filesystem::path& folder() const { return dir_.path(); }
  // Under Wine: the prefix's %APPDATA% and the profile folder's default model cache.
  std::filesystem::path app_data() const;
  std::filesystem::path hf_home() const;
  std::filesystem::path config_file() const { return app_data() / "talmoro" / "config.json"; }
  // Lays the scripted test model (" hello world" whatever is said) into the model
  // cache as a finished download leaves it.
  void place_cached_model() const;
  // The test model's files, for a hub to serve.
  static std::filesystem::path test_model_folder();

  void set_env(const std::string& name, const std::string& value) { env_.set(name, value); }
  void unset_env(const std::string& name) { env_.unset(name); }

  // Starts the program; its standard error goes to a file.
  void launch();
  bool running();
  // Ends the program at once (its settings are written as they change).
  void kill();
  // The exit status, once the program ended within `timeout`; -1 for a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  std::string stderr_text() const;

  // The program's top-level window, once it is mapped.
  std::optional<Window> wait_for_window(std::chrono::milliseconds timeout);
  bool window_mapped() const;
  Window window() const { return window_; }
  Display* x() const { return x_.xlib(); }

  Pixels pixels() const { return read_pixels(x(), window_); }
  // Waits until the window shows `colour` (at least `min_count` pixels of it).
  std::optional<ColourMatch> wait_for_colour(Rgb colour, std::chrono::milliseconds timeout,
                                             int min_count = 20);
  bool shows_colour(Rgb colour, int min_count = 20) const;
  // Saves the window under build/e2e-screenshots/NAME.png; the path.
  std::filesystem::path screenshot(const std::string& name) const;

  // xdotool commands on this display, e.g. {"keydown", "space", "sleep", "0.1", ...}.
  bool xdotool(const std::vector<std::string>& args) const;
  void focus_window() const;
  // A click at window coordinates.
  void click_in_window(int x, int y) const;
  // The screen coordinates of a point of the window, for xdotool.
  std::pair<int, int> on_screen(int x, int y) const;
  // What a window manager sends when the window's close button is pressed.
  void send_close_request() const;
  // What a window manager does when it minimises the window: it marks the window
  // iconic (there is no window manager here to do it).
  void mark_minimised() const;

  // Opens the input-device list (the lowest combo box), saves a screenshot of it as
  // `screenshot_name`, and clicks the entry below the chosen one; then waits until
  // the settings file names `device`. An empty result, or what went wrong.
  std::optional<std::string> choose_next_input_device(const std::string& device,
                                                      const std::string& screenshot_name);

  // The docked tray icon's centre on the screen, once it has docked.
  std::optional<std::pair<int, int>> wait_for_tray_icon(std::chrono::milliseconds timeout);
  // Clicks on the icon `count` times (left button), apart from earlier clicks.
  void click_tray(int count);
  // Chooses "Exit" from the icon's menu.
  bool choose_tray_exit();

  std::string clipboard() const;
  // Puts `text` on the clipboard, as another program would.
  bool set_clipboard(const std::string& text) const;
  std::optional<std::string> wait_for_clipboard(const std::string& expected,
                                                std::chrono::milliseconds timeout) const;

  // Starts the loopback HTTPS model hub (model_hub.py) serving the test model, and
  // points the program at it: HF_ENDPOINT at the scenario, SSL_CERT_FILE at its CA.
  std::optional<std::string> start_hub(const std::string& scenario);

  // Points the program at a hub on a loopback port of its own that, `listening`,
  // takes every connection and never says a word, else refuses every connection.
  std::optional<std::string> start_silent_hub(bool listening);

  // Speech ("hello world, this is a dictation test") played into the microphone.
  std::unique_ptr<audio::testing::PulseServer::Playback> play_speech();
  audio::testing::PulseServer& pulse() { return *pulse_; }

  ~E2eSession();

private:
  std::filesystem::path wine_prefix() const;
  std::optional<std::string> make_wine_prefix();

  TempDir dir_;
  EnvGuard env_;
  XSession x_;
  std::unique_ptr<audio::testing::PulseServer> pulse_;
  std::filesystem::path speech_;
  pid_t pid_ = -1;
  pid_t hub_pid_ = -1;
  int silent_hub_ = -1; // the listening socket of start_silent_hub
  std::optional<int> exit_status_;
  Window window_ = 0;
  std::optional<std::pair<int, int>> tray_centre_;
  std::chrono::steady_clock::time_point last_tray_click_;
  std::filesystem::path wine_profile_; // C:\users\<user> of the run's Wine prefix
};

} // namespace talmoro::testing
