/*
 * Drives one end-to-end run of the program on a virtual X display, finding widgets by colour
 * rather than by layout. start() prepares the data folders (or a Wine prefix), the environment,
 * the X server with its tray, and a PulseAudio server whose "mic" sink feeds the default source;
 * launch() then forks the program with its output in a log. The wait_for_* helpers poll the window
 * tree, the screen's pixels or the clipboard until a condition holds or time runs out. window_,
 * set by wait_for_window, is the target of later focus, clicks, screenshots and close requests,
 * and tray_centre_, set by wait_for_tray_icon, gates the tray clicks. The destructor ends the
 * program first and the X server last.
 */
#include "e2e_session.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace talmoro::testing {

// Gives an empty string when the file cannot be opened, so a missing log or config file reads as
// empty text.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

namespace {

// Forty hex digits: the commit id written into refs/main and used as the snapshot folder's name.
constexpr const char* kCommit = "fedcba9876543210fedcba9876543210fedcba98";

// Reads up to 1024 long units of a window property as raw bytes; for an 8-bit text property, items
// is the byte count. Gives nothing when the property is absent or the request fails.
std::optional<std::string> text_property(Display* x, Window w, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // Request length 1024 with AnyPropertyType, so a title of any encoding type comes back as bytes.
  if (XGetWindowProperty(x, w, property, 0, 1024, False, AnyPropertyType, &type, &format, &items, &after,
                         &data) != Success ||
      !data) {
    return std::nullopt;
  }
  std::string text(reinterpret_cast<const char*>(data), items);
  XFree(data);
  return text;
}

// A zero-length request fetches no data but still reports the property's type, which is None only
// when the window lacks it.
bool has_property(Display* x, Window w, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const int status =
      XGetWindowProperty(x, w, property, 0, 0, False, AnyPropertyType, &type, &format, &items, &after, &data);
  if (data) XFree(data);
  return status == Success && type != None;
}

// XQueryTree lists the children bottom to top in stacking order; a failed query gives an empty
// list.
std::vector<Window> children_of(Display* x, Window w) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  if (XQueryTree(x, w, &root, &parent, &children, &count) && children) out.assign(children, children + count);
  if (children) XFree(children);
  return out;
}

// IsViewable needs the window and every ancestor to be mapped, so a mapped child of an unmapped
// parent does not count.
bool viewable(Display* x, Window w) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(x, w, &attributes) && attributes.map_state == IsViewable;
}

// Windows come and go while the harness walks the tree (Wine makes and drops
// short-lived ones as its processes start): a request about a window that has
// just gone fails, which is no error of the run.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The most common colour: the panel's background.
Rgb background(const Pixels& pixels) {
  // Samples one pixel in seven (a stride of 21 bytes) to keep the count cheap; the panel's
  // background still wins by a wide margin.
  std::map<std::uint32_t, int> counts;
  for (std::size_t i = 0; i + 2 < pixels.rgb.size(); i += 3 * 7) {
    ++counts[(pixels.rgb[i] << 16) | (pixels.rgb[i + 1] << 8) | pixels.rgb[i + 2]];
  }
  const auto best = std::max_element(counts.begin(), counts.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  // An image with no pixels gives a default Rgb.
  if (best == counts.end()) return {};
  return {int(best->first >> 16), int((best->first >> 8) & 0xff), int(best->first & 0xff)};
}

} // namespace

// Counts the pixels that lie on the blend between the background and the colour (anti-aliased
// edges included) and the box around them. With no match, the box stays inverted (left = width,
// right = -1), so callers check count first.
ColourMatch find_colour(const Pixels& pixels, Rgb colour) {
  ColourMatch match;
  match.box = Box{pixels.width, pixels.height, -1, -1};
  const Rgb bg = background(pixels);
  const int target[3] = {colour.r, colour.g, colour.b};
  const int base[3] = {bg.r, bg.g, bg.b};
  // The channel that tells the colour from the background best gives the blend.
  int key = 0;
  // E.g. background (255,255,255) and colour (0,120,215): the differences are 255, 135 and 40, so
  // red is the key channel and span is -255.
  for (int c = 1; c < 3; ++c)
    if (std::abs(target[c] - base[c]) > std::abs(target[key] - base[key])) key = c;
  const int span = target[key] - base[key];
  // The key channel has the largest difference, so a zero there means the colour equals the
  // background in every channel and nothing can be told apart.
  if (span == 0) return match;
  for (int y = 0; y < pixels.height; ++y) {
    for (int x = 0; x < pixels.width; ++x) {
      const std::uint8_t* p = &pixels.rgb[(static_cast<std::size_t>(y) * pixels.width + x) * 3];
      // a is how far the pixel has gone from the background toward the colour. In the example, red
      // 30 gives (30-255)/-255 = 0.88.
      const double a = double(p[key] - base[key]) / span;
      // At least three quarters of the way there, with a little room past the colour for rounding.
      if (a < 0.75 || a > 1.02) continue;
      bool on_line = true;
      for (int c = 0; c < 3 && on_line; ++c) {
        const double expected = base[c] + a * (target[c] - base[c]);
        // Each channel must sit within 6 of the same blend: for a = 0.88, green is expected near
        // 255 + 0.88*(120-255) = 136.
        on_line = std::abs(p[c] - expected) <= 6;
      }
      if (!on_line) continue;
      ++match.count;
      match.box.left = std::min(match.box.left, x);
      match.box.top = std::min(match.box.top, y);
      match.box.right = std::max(match.box.right, x);
      match.box.bottom = std::max(match.box.bottom, y);
    }
  }
  return match;
}

// Groups consecutive rows in which at least min_count pixels pass the test into one band, from top
// to bottom. The band's left and right are the union over its rows. A row below the threshold ends
// the band, and the next qualifying row starts a new one.
std::vector<Box> row_bands(const Box& area, int min_count, const std::function<bool(int, int)>& counts) {
  std::vector<Box> bands;
  bool open = false;
  for (int y = area.top; y <= area.bottom; ++y) {
    // left and right start inverted, so they only move once a pixel counts; a row that qualifies
    // always has at least one.
    int count = 0, left = area.right + 1, right = area.left - 1;
    for (int x = area.left; x <= area.right; ++x) {
      if (counts(x, y)) {
        ++count;
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
    if (count >= min_count) {
      // Only the first row of a run appends a band; later rows widen the back one and push its
      // bottom down.
      if (!open) bands.push_back(Box{left, y, right, y});
      Box& band = bands.back();
      band.left = std::min(band.left, left);
      band.right = std::max(band.right, right);
      band.bottom = y;
      open = true;
    } else {
      open = false;
    }
  }
  return bands;
}

// Counts only exact matches, so anti-aliased edges are not part of a band. min_width is the number
// of matching pixels per row, which need not touch each other.
std::vector<Box> colour_bands(const Pixels& pixels, Rgb colour, int min_width) {
  return row_bands(Box{0, 0, pixels.width - 1, pixels.height - 1}, min_width, [&](int x, int y) {
    const std::uint8_t* p = &pixels.rgb[(static_cast<std::size_t>(y) * pixels.width + x) * 3];
    return p[0] == colour.r && p[1] == colour.g && p[2] == colour.b;
  });
}

// Gives the first of these programs that cannot be found, in list order, or nothing when all are
// present.
std::optional<std::string> E2eSession::missing_program() {
  for (const char* name :
       {"Xvfb", "trayer", "xdotool", "xclip", "pulseaudio", "pactl", "paplay", "espeak-ng"}) {
    if (!have_program(name)) return std::string(name);
  }
  return std::nullopt;
}

// Under Wine the program looks in the Windows profile of the copied prefix; otherwise the folder
// is set through APPDATA in start().
fs::path E2eSession::app_data() const {
  if (under_wine()) return wine_profile_ / "AppData" / "Roaming";
  return dir_.path() / "appdata";
}

fs::path E2eSession::hf_home() const {
  if (under_wine()) return wine_profile_ / ".cache" / "huggingface";
  return dir_.path() / "hf";
}

fs::path E2eSession::wine_prefix() const { return dir_.path() / "wine"; }

#ifdef TALMORO_WINE_RUN
std::optional<std::string> E2eSession::make_wine_prefix() {
  // Making a Wine prefix takes a while, so the build tree keeps one made once, and
  // each run starts from a copy of it: hard links for the files Wine only reads, and
  // copies of the registry files, which it writes.
  const fs::path made = TALMORO_WINE_TEMPLATE;
  // A template counts as ready only when its marker file is present; otherwise Wine is run once on
  // it to make the prefix.
  if (!fs::exists(made / ".talmoro-ready") &&
      !x_.run({TALMORO_WINE_RUN, made.string(), TALMORO_WINE_DLLS, "cmd.exe", "/c", "exit"})) {
    return "cannot make the Wine prefix " + made.string();
  }
  // Hard links fail across file systems; a partial copy is then removed and replaced with a full
  // one.
  if (!x_.run({"cp", "-al", made.string(), wine_prefix().string()})) {
    fs::remove_all(wine_prefix());
    if (!x_.run({"cp", "-a", made.string(), wine_prefix().string()})) return "cannot copy the Wine prefix";
  }
  for (const auto& entry : fs::directory_iterator(made)) {
    if (entry.path().extension() != ".reg") continue;
    const fs::path copy = wine_prefix() / entry.path().filename();
    // Removing the hard link first keeps Wine's writes to the registry files out of the template.
    fs::remove(copy);
    fs::copy_file(entry.path(), copy);
  }
  // The user's own profile folder is the non-link folder other than Public; if there is more than
  // one, the last one listed is kept.
  for (const auto& entry : fs::directory_iterator(wine_prefix() / "drive_c" / "users")) {
    if (entry.is_directory() && !entry.is_symlink() && entry.path().filename() != "Public")
      wine_profile_ = entry.path();
  }
  if (wine_profile_.empty()) return "the Wine prefix has no user profile folder";
  return std::nullopt;
}
#endif

// Must run before launch(): it sets the environment and starts the X, tray and sound servers the
// program needs. The first error stops it and is returned as text.
std::optional<std::string> E2eSession::start(const std::vector<audio::testing::NullSink>& extra_sinks) {
#ifdef TALMORO_WINE_RUN
  if (auto error = make_wine_prefix()) return error;
  // The program finds both folders as Windows gives them.
  env_.unset("APPDATA");
  env_.unset("HF_HOME");
#else
  fs::create_directories(app_data());
  fs::create_directories(hf_home());
  env_.set("APPDATA", app_data().string());
  env_.set("HF_HOME", hf_home().string());
#endif
  // These would redirect the program's hub cache or server from the harness's own environment;
  // start_hub sets HF_ENDPOINT again when a test needs one.
  env_.unset("HF_HUB_CACHE");
  env_.unset("HF_ENDPOINT");
  if (auto error = x_.start()) return error;
  // Installed once the display is up; the handler applies to every X connection of the process.
  XSetErrorHandler(&ignore_x_error);
  if (auto error = x_.start_tray()) return error;
  // The "mic" sink always comes first; whatever is played into it reaches the program through its
  // monitor, which becomes the default source.
  std::vector<audio::testing::NullSink> sinks = {{"mic", 48000, 2, "s16le", "Mic"}};
  sinks.insert(sinks.end(), extra_sinks.begin(), extra_sinks.end());
  std::string error;
  pulse_ = audio::testing::PulseServer::start(sinks, error);
  if (!pulse_) return "PulseAudio: " + error;
  pulse_->pactl({"set-default-source", "mic.monitor"});
  // A spoken sentence for play_speech() to feed to the microphone.
  speech_ = dir_.path() / "speech.wav";
  if (audio::testing::run_command(
          {"espeak-ng", "-w", speech_.string(), "hello world, this is a dictation test"})
          .status != 0) {
    return "espeak-ng could not make the speech file";
  }
  return std::nullopt;
}

fs::path E2eSession::test_model_folder() { return fs::path(TALMORO_BUILD_DIR) / "test-models" / "scripted"; }

// Builds the hub cache layout for the repository: refs/main names the commit, and the snapshot
// folder of that commit holds config.json and tokenizer.json. The weights are put in
// hub/downloads, not in the snapshot. copy_file throws if a file is already there, so this runs
// once per session.
void E2eSession::place_cached_model() const {
  const fs::path model = test_model_folder();
  const fs::path hub = hf_home() / "hub";
  const fs::path repo = hub / "models--openai--whisper-large-v3-turbo";
  fs::create_directories(hub / "downloads");
  fs::copy_file(model / "model.safetensors", hub / "downloads" / "model.safetensors");
  fs::create_directories(repo / "refs");
  std::ofstream(repo / "refs" / "main") << kCommit;
  const fs::path snapshot = repo / "snapshots" / kCommit;
  fs::create_directories(snapshot);
  fs::copy_file(model / "config.json", snapshot / "config.json");
  fs::copy_file(model / "tokenizer.json", snapshot / "tokenizer.json");
}

void E2eSession::launch() {
#ifdef TALMORO_WINE_RUN
  const std::vector<std::string> command = {TALMORO_WINE_RUN, wine_prefix().string(), TALMORO_WINE_DLLS,
                                            TALMORO_PROGRAM};
#else
  const std::vector<std::string> command = {TALMORO_PROGRAM};
#endif
  // The strings in command stay alive until execv, since the child runs in this same frame.
  std::vector<char*> argv;
  for (const auto& arg : command)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string log = (dir_.path() / "talmoro.log").string();
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  // The parent returns with the child's pid; a failed fork leaves pid_ at -1, which running()
  // treats as not running.
  if (pid_ != 0) return;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before prctl took effect; the check makes sure the child cannot
  // outlive the harness.
  if (::getppid() != parent) ::_exit(127);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int in = ::open("/dev/null", O_RDONLY);
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(out, STDERR_FILENO);
  // The child must not keep the harness's descriptors, such as its X connection or the silent
  // hub's socket.
  for (int fd = 3; fd < 1024; ++fd)
    ::close(fd);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// Reaps the program without blocking once it has exited, and records its exit code, or -1 if a
// signal ended it.
bool E2eSession::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return false;
  }
  return true;
}

void E2eSession::kill() {
  // Reaping right away keeps no zombie; window_ is cleared because the window went with the
  // process.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  window_ = 0;
}

// If the program still runs at the timeout, the result is whatever status was recorded before, if
// any.
std::optional<int> E2eSession::wait_exit(std::chrono::milliseconds timeout) {
  wait_until([&] { return !running(); }, timeout);
  return exit_status_;
}

std::string E2eSession::stderr_text() const { return read_text(dir_.path() / "talmoro.log"); }

// Checks only the top-level windows; the title may be in either the UTF-8 name or the older
// WM_NAME.
std::optional<Window> E2eSession::wait_for_window(std::chrono::milliseconds timeout) {
  Display* d = x();
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  const bool found = wait_until(
      [&] {
        for (Window w : children_of(d, DefaultRootWindow(d))) {
          if (!viewable(d, w)) continue;
          if (text_property(d, w, net_name) == "Talmoro" || text_property(d, w, XA_WM_NAME) == "Talmoro") {
            window_ = w;
            return true;
          }
        }
        return false;
      },
      timeout);
  if (!found) return std::nullopt;
  return window_;
}

bool E2eSession::window_mapped() const { return window_ != 0 && viewable(x(), window_); }

bool E2eSession::shows_colour(Rgb colour, int min_count) const {
  return find_colour(pixels(), colour).count >= min_count;
}

std::optional<ColourMatch> E2eSession::wait_for_colour(Rgb colour, std::chrono::milliseconds timeout,
                                                       int min_count) {
  std::optional<ColourMatch> match;
  wait_until(
      [&] {
        auto m = find_colour(pixels(), colour);
        if (m.count < min_count) return false;
        match = m;
        return true;
      },
      timeout);
  return match;
}

// Writes into the build tree so that the images stay after the run; the same name overwrites the
// earlier image.
fs::path E2eSession::screenshot(const std::string& name) const {
  const fs::path dir = fs::path(TALMORO_BUILD_DIR) / "e2e-screenshots";
  fs::create_directories(dir);
  const fs::path path = dir / (name + ".png");
  save_screenshot(x(), window_, path);
  return path;
}

bool E2eSession::xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> full = {"xdotool"};
  full.insert(full.end(), args.begin(), args.end());
  return x_.run(full);
}

void E2eSession::focus_window() const {
  if (under_wine()) {
    // Wine makes its window the active one, the one that gets the keys, when it is
    // clicked (or when a window manager hands it the focus); a bare change of the X
    // focus leaves it inactive. A click in the empty bottom corner.
    XWindowAttributes attributes{};
    XGetWindowAttributes(x(), window_, &attributes);
    click_in_window(attributes.width - 6, attributes.height - 6);
    return;
  }
  // XSync makes sure the server has applied the focus before the caller sends keys.
  XSetInputFocus(x(), window_, RevertToPointerRoot, CurrentTime);
  XSync(x(), False);
}

// Turns a point inside the window into screen coordinates, which xdotool needs.
std::pair<int, int> E2eSession::on_screen(int wx, int wy) const {
  int rx = 0, ry = 0;
  Window child = 0;
  XTranslateCoordinates(x(), window_, DefaultRootWindow(x()), wx, wy, &rx, &ry, &child);
  return {rx, ry};
}

void E2eSession::click_in_window(int wx, int wy) const {
  const auto [rx, ry] = on_screen(wx, wy);
  // The move and the click come apart, as a hand makes them.
  xdotool({"mousemove", std::to_string(rx), std::to_string(ry), "sleep", "0.1", "click", "1"});
}

std::optional<std::string> E2eSession::choose_next_input_device(const std::string& device,
                                                                const std::string& screenshot_name) {
  using namespace std::chrono_literals;
  // The program's framed areas show as bands of kFrameFill at least 100 pixels wide per row; the
  // lowest one is taken as the device box.
  auto bands = colour_bands(pixels(), kFrameFill, 100);
  if (bands.size() < 2) return "no input-device list";
  const Box combo = bands.back();
  click_in_window(combo.left + 40, combo.centre_y());
  // The list opens below the box with the chosen entry highlighted; the next entry
  // follows it.
  if (!wait_until([&] { return !colour_bands(pixels(), kChosenEntry, 100).empty(); }, 3s))
    return "the list did not open";
  const Box entry = colour_bands(pixels(), kChosenEntry, 100).back();
  screenshot(screenshot_name);
  // One entry height below the highlighted one: e.g. an entry from y=200 to y=219 is 20 rows high,
  // so the click lands at its centre plus 20.
  click_in_window(entry.left + 40, entry.centre_y() + (entry.bottom - entry.top + 1));
  // The choice is confirmed only when the settings file names the device; on failure, the file's
  // text goes into the message.
  if (!wait_until([&] { return read_text(config_file()).find(device) != std::string::npos; }, 5s))
    return "no \"" + device + "\" in " + config_file().string() + ":\n" + read_text(config_file());
  return std::nullopt;
}

// Sends the WM_DELETE_WINDOW message a window manager sends for a close button; with NoEventMask
// it goes to the client that owns the window.
void E2eSession::send_close_request() const {
  Display* d = x();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window_;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window_, False, NoEventMask, &event);
  XSync(d, False);
}

// Sets WM_STATE to iconic as a window manager would on minimising; the window itself stays mapped.
void E2eSession::mark_minimised() const {
  Display* d = x();
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  const long state[2] = {IconicState, None};
  XChangeProperty(d, window_, wm_state, wm_state, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(state), 2);
  XSync(d, False);
}

std::optional<std::pair<int, int>> E2eSession::wait_for_tray_icon(std::chrono::milliseconds timeout) {
  Display* d = x();
  const Atom xembed = XInternAtom(d, "_XEMBED_INFO", False);
  std::optional<std::pair<int, int>> previous;
  int stable = 0;
  // The tray host places and sizes the icon in steps; it has docked once its place
  // stays the same for a while.
  wait_until(
      [&] {
        std::optional<std::pair<int, int>> now;
        // Walks the whole window tree, since the icon sits inside the tray host's windows; popping
        // from the back visits the topmost windows first.
        std::vector<Window> pending = children_of(d, DefaultRootWindow(d));
        while (!pending.empty() && !now) {
          const Window w = pending.back();
          pending.pop_back();
          if (!viewable(d, w)) continue;
          XWindowAttributes a{};
          // A width of 1 is an icon the host has not yet sized.
          if (has_property(d, w, xembed) && XGetWindowAttributes(d, w, &a) && a.width > 1) {
            int rx = 0, ry = 0;
            Window child = 0;
            XTranslateCoordinates(d, w, DefaultRootWindow(d), a.width / 2, a.height / 2, &rx, &ry, &child);
            now = std::pair{rx, ry};
          }
          for (Window c : children_of(d, w))
            pending.push_back(c);
        }
        // Counts consecutive polls that found the icon at the same place; a poll without an icon,
        // or with it elsewhere, starts again from zero.
        stable = (now && now == previous) ? stable + 1 : 0;
        previous = now;
        return stable >= 10;
      },
      timeout);
  if (stable < 10) return std::nullopt;
  tray_centre_ = previous;
  // The icon ignores clicks for a moment after it appears.
  std::this_thread::sleep_for(1s);
  return tray_centre_;
}

// count clicks 60 ms apart, so count 2 makes a double click.
void E2eSession::click_tray(int count) {
  if (!tray_centre_) return;
  // Clicks of separate calls never join into a double click.
  std::this_thread::sleep_until(last_tray_click_ + 800ms);
  xdotool({"mousemove", std::to_string(tray_centre_->first), std::to_string(tray_centre_->second), "click",
           "--repeat", std::to_string(count), "--delay", "60", "1"});
  last_tray_click_ = std::chrono::steady_clock::now();
}

bool E2eSession::choose_tray_exit() {
  if (!tray_centre_) return false;
  Display* d = x();
  // Windows already shown before the right-click, so a new Wine window can be told apart from
  // them.
  std::vector<Window> shown_before;
  for (Window w : children_of(d, DefaultRootWindow(d)))
    if (viewable(d, w)) shown_before.push_back(w);
  std::this_thread::sleep_until(last_tray_click_ + 800ms);
  xdotool(
      {"mousemove", std::to_string(tray_centre_->first), std::to_string(tray_centre_->second), "click", "3"});
  last_tray_click_ = std::chrono::steady_clock::now();
  const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom popup = XInternAtom(d, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  std::optional<XWindowAttributes> menu;
  wait_until(
      [&] {
        for (Window w : children_of(d, DefaultRootWindow(d))) {
          XWindowAttributes a{};
          if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) continue;
          // Wine's menu is a window of the program's own, transient for another one,
          // that the click brought up.
          if (under_wine() && std::find(shown_before.begin(), shown_before.end(), w) == shown_before.end() &&
              has_property(d, w, XA_WM_TRANSIENT_FOR)) {
            menu = a;
            return true;
          }
          Atom actual = 0;
          int format = 0;
          unsigned long items = 0, after = 0;
          unsigned char* data = nullptr;
          // Without Wine the menu declares itself through its window type, which lists one or more
          // atoms.
          if (XGetWindowProperty(d, w, type, 0, 16, False, XA_ATOM, &actual, &format, &items, &after,
                                 &data) == Success &&
              data) {
            const auto* atoms = reinterpret_cast<const Atom*>(data);
            for (unsigned long k = 0; k < items; ++k)
              if (atoms[k] == popup) menu = a;
            XFree(data);
          }
          if (menu) return true;
        }
        return false;
      },
      3s);
  if (!menu) return false;
  // "Exit" is the menu's last entry.
  std::this_thread::sleep_for(300ms);
  // The menu is a top-level window, so its position is in screen coordinates: the click goes 12
  // pixels above its bottom edge, at its middle.
  return xdotool({"mousemove", std::to_string(menu->x + menu->width / 2),
                  std::to_string(menu->y + menu->height - 12), "click", "1"});
}

// A failed read gives an empty string, the same as an empty clipboard.
std::string E2eSession::clipboard() const {
  auto result = audio::testing::run_command({"xclip", "-o", "-selection", "clipboard"});
  return result.status == 0 ? result.output : std::string();
}

bool E2eSession::set_clipboard(const std::string& text) const {
  const fs::path file = dir_.path() / "clipboard.txt";
  std::ofstream(file, std::ios::binary) << text;
  // xclip keeps serving the text from a process of its own until another program
  // takes the clipboard.
  return x_.run({"xclip", "-selection", "clipboard", "-i", file.string()}) &&
         wait_until([&] { return clipboard() == text; }, std::chrono::seconds(5));
}

// On a match gives the text; otherwise the last text read if it was not empty, so the caller can
// report what was there, or nothing.
std::optional<std::string> E2eSession::wait_for_clipboard(const std::string& expected,
                                                          std::chrono::milliseconds timeout) const {
  std::string last;
  if (wait_until(
          [&] {
            last = clipboard();
            return last == expected;
          },
          timeout)) {
    return last;
  }
  return last.empty() ? std::nullopt : std::optional<std::string>(last);
}

std::optional<std::string> E2eSession::start_hub(const std::string& scenario) {
  for (const char* program : {"python3", "openssl"}) {
    if (!have_program(program)) return std::string(program) + " is not installed";
  }
  const fs::path d = dir_.path() / "hub";
  fs::create_directories(d);
  // The server certificate must name both the loopback address and localhost to pass host checks.
  std::ofstream(d / "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
  const std::string q = d.string();
  auto openssl = [](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    return audio::testing::run_command(args).status == 0;
  };
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with_ec = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), ec.begin(), ec.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // A CA certificate valid for two days, then a server key and request, then the server
  // certificate signed by that CA. -nodes leaves the keys without a passphrase so the server can
  // load them.
  if (!openssl(with_ec({"req", "-x509"}, {"-days", "2", "-subj", "/CN=e2e-ca", "-keyout", q + "/ca.key",
                                          "-out", q + "/ca.pem"})) ||
      !openssl(with_ec(
          {"req"}, {"-subj", "/CN=localhost", "-keyout", q + "/server.key", "-out", q + "/server.csr"})) ||
      !openssl({"x509", "-req", "-days", "2", "-in", q + "/server.csr", "-CA", q + "/ca.pem", "-CAkey",
                q + "/ca.key", "-CAcreateserial", "-extfile", q + "/server.ext", "-out",
                q + "/server.pem"})) {
    return "openssl could not make the test certificates";
  }

  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const std::string script = std::string(TALMORO_SOURCE_DIR) + "/tests/integration/model_hub.py";
  const std::string folder = test_model_folder().string();
  const std::string cert = q + "/server.pem", key = q + "/server.key";
  const pid_t parent = ::getpid();
  hub_pid_ = ::fork();
  if (hub_pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("python3", "python3", script.c_str(), cert.c_str(), key.c_str(), folder.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c = 0;
  // The script's first line of output is its port; reading stops at the newline or when the script
  // closes its output.
  while (::read(out[0], &c, 1) == 1 && c != '\n')
    line += c;
  ::close(out[0]);
  if (line.empty()) return "the model hub did not start";
  // The scenario becomes the URL path, which the script can use to pick its behaviour, and the CA
  // file lets the program trust the test certificate.
  env_.set("HF_ENDPOINT", "https://127.0.0.1:" + line + "/" + scenario);
  env_.set("SSL_CERT_FILE", q + "/ca.pem");
  return std::nullopt;
}

// Binds loopback port 0, so the system picks a free port, which getsockname then reports.
std::optional<std::string> E2eSession::start_silent_hub(bool listening) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket < 0) return "no socket";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address is zero-filled, so sin_port is 0 here.
  socklen_t length = sizeof address;
  // The system completes each connection's handshake on a listening socket; nobody
  // reads what comes after.
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (listening && ::listen(socket, 16) != 0) ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(socket);
    return "no loopback port";
  }
  if (listening)
    silent_hub_ = socket;
  else
    ::close(socket); // a port nobody listens on
  // No scenario path here, unlike start_hub.
  env_.set("HF_ENDPOINT", "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  return std::nullopt;
}

// Needs the PulseAudio server from start(); the speech goes into the "mic" sink.
std::unique_ptr<audio::testing::PulseServer::Playback> E2eSession::play_speech() {
  return pulse_->play("mic", speech_);
}

E2eSession::~E2eSession() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
#ifdef TALMORO_WINE_RUN
  // Wine's own processes of the prefix (its server, the desktop that hosts the tray
  // icon) end with the run, before its display and sound server go.
  if (!wine_profile_.empty()) {
    // -k ends the prefix's Wine processes and -w waits until its server has gone.
    x_.run({TALMORO_WINE_RUN, wine_prefix().string(), TALMORO_WINE_DLLS, "wineserver", "-k"});
    x_.run({TALMORO_WINE_RUN, wine_prefix().string(), TALMORO_WINE_DLLS, "wineserver", "-w"});
  }
#endif
  // The hub is asked to stop with SIGTERM rather than killed, then reaped.
  if (hub_pid_ > 0) {
    ::kill(hub_pid_, SIGTERM);
    ::waitpid(hub_pid_, nullptr, 0);
  }
  // The sound server and then the X server go last, after everything that used them.
  if (silent_hub_ >= 0) ::close(silent_hub_);
  pulse_.reset();
  x_.stop();
}

} // namespace talmoro::testing
