#include "app/window_shell.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "app/frame_pacing.h"
#include "app/shell_native.h"

namespace talmoro::app {

namespace {

using Clock = Frame::Clock;

// The pace of frames while something on the screen moves with time: 20 a second
// is smooth enough for the busy bar, and each frame redraws the whole window
// (under software rendering a frame costs tens of milliseconds of CPU).
constexpr std::chrono::milliseconds kAnimationInterval{50};

// GLFW reports errors through a callback; the last one is the diagnostic text of a
// failed call.
std::mutex g_error_mutex;
std::string g_last_error;

void on_glfw_error(int, const char* description) {
  std::lock_guard lock(g_error_mutex);
  g_last_error = description ? description : "";
}

std::string last_error(const char* fallback) {
  std::lock_guard lock(g_error_mutex);
  return g_last_error.empty() ? fallback : g_last_error;
}

// Repaint requests may come from any thread, also while the loop shuts down: they
// go to GLFW only while it is initialised. Each is counted before it wakes the loop,
// so the loop can tell a wake that asks for frames from one that does not.
class Waker {
public:
  void request() {
    std::lock_guard lock(mutex_);
    ++requests_;
    if (alive_) glfwPostEmptyEvent();
  }
  void retire() {
    std::lock_guard lock(mutex_);
    alive_ = false;
  }
  std::uint64_t requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

private:
  std::mutex mutex_;
  std::uint64_t requests_ = 0;
  bool alive_ = true;
};

// Counts the window's input and the changes to it that need a new picture. GLFW
// calls these on the UI thread, inside its event polls. Installed before the
// toolkit's own callbacks, which pass every event on to them.
struct InputCount {
  std::uint64_t events = 0;
};

void count_input(GLFWwindow* window) {
  if (auto* count = static_cast<InputCount*>(glfwGetWindowUserPointer(window))) ++count->events;
}

void install_input_counting(GLFWwindow* window, InputCount& count) {
  glfwSetWindowUserPointer(window, &count);
  glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { count_input(w); });
  glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { count_input(w); });
  glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { count_input(w); });
  glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { count_input(w); });
  glfwSetKeyCallback(window, [](GLFWwindow* w, int, int, int, int) { count_input(w); });
  glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int) { count_input(w); });
  glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { count_input(w); });
  glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int) { count_input(w); });
  glfwSetWindowMaximizeCallback(window, [](GLFWwindow* w, int) { count_input(w); });
  glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { count_input(w); });
  glfwSetWindowContentScaleCallback(window, [](GLFWwindow* w, float, float) { count_input(w); });
  glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { count_input(w); });
  glfwSetWindowCloseCallback(window, [](GLFWwindow* w) { count_input(w); });
}

class GlfwFrame final : public Frame {
public:
  GlfwFrame(GLFWwindow* window, bool close_requested) : window_(window), close_requested_(close_requested) {}

  bool space_down() const override { return glfwGetKey(window_, GLFW_KEY_SPACE) == GLFW_PRESS; }
  bool close_requested() const override { return close_requested_; }
  std::optional<bool> minimized() const override { return glfwGetWindowAttrib(window_, GLFW_ICONIFIED) != 0; }

  void cancel_close() override {
    glfwSetWindowShouldClose(window_, GLFW_FALSE);
    close_cancelled_ = true;
  }
  void close() override { close_ = true; }
  void request_frame_within(std::chrono::milliseconds delay) override {
    const auto at = Clock::now() + delay;
    if (!next_frame_ || at < *next_frame_) next_frame_ = at;
  }
  void request_animation_frame() override {
    animating_ = true;
    request_frame_within(kAnimationInterval);
  }
  void copy_to_clipboard(const std::string& text) override { glfwSetClipboardString(window_, text.c_str()); }
  void hide_window(platform::WindowHandle window) override {
    platform::show_window(window, platform::ShowCommand::Hide);
  }
  Clock::time_point now() const override { return Clock::now(); }

  bool close_cancelled() const { return close_cancelled_; }
  bool close_called() const { return close_; }
  std::optional<Clock::time_point> next_frame() const { return next_frame_; }
  bool animating() const { return animating_; }

private:
  GLFWwindow* window_;
  bool close_requested_;
  bool close_cancelled_ = false;
  bool close_ = false;
  bool animating_ = false;
  std::optional<Clock::time_point> next_frame_;
};

// Everything the loop sets up, taken down in the reverse order on every way out.
struct Session {
  GLFWwindow* window = nullptr;
  InputCount input;
  bool glfw = false;
  bool imgui = false;
  bool imgui_glfw = false;
  bool imgui_gl = false;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();

  ~Session() {
    waker->retire();
    if (imgui_gl) ImGui_ImplOpenGL3_Shutdown();
    if (imgui_glfw) ImGui_ImplGlfw_Shutdown();
    if (imgui) ImGui::DestroyContext();
    if (window) glfwDestroyWindow(window);
    if (glfw) glfwTerminate();
  }
};

// Draws the frame that Dear ImGui has built.
void render(GLFWwindow* window) {
  // An unmapped window has nothing to show; swapping it could wait on a display
  // refresh that never comes.
  if (!glfwGetWindowAttrib(window, GLFW_VISIBLE)) return;
  int width = 0, height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  const ImVec4 background = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  glClearColor(background.x, background.y, background.z, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

} // namespace

std::expected<void, std::string> run_window(const WindowOptions& options, const AppCreator& create) {
  Session session;
  glfwSetErrorCallback(&on_glfw_error);
  if (!glfwInit()) return std::unexpected(last_error("the windowing system could not be initialised"));
  session.glfw = true;

  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  session.window = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
  if (!session.window) return std::unexpected(last_error("the window could not be created"));
  GLFWwindow* window = session.window;
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  session.imgui = true;
  ImGuiIO& io = ImGui::GetIO();
  // The window opens the same way every time: nothing is remembered between runs.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  ImGui::StyleColorsDark();
  const FontSet fonts = load_fonts(*io.Fonts, system_font_files(), [&session] {
    // The atlas grew: its texture goes to the GPU again, the CPU's copies go, and a
    // frame draws the new glyphs.
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
    ImGui::GetIO().Fonts->ClearTexData();
    session.waker->request();
  });

  install_input_counting(window, session.input);
  if (!ImGui_ImplGlfw_InitForOpenGL(window, true))
    return std::unexpected(std::string("the toolkit's window backend could not be initialised"));
  session.imgui_glfw = true;
  if (!ImGui_ImplOpenGL3_Init("#version 130"))
    return std::unexpected(std::string("the toolkit's OpenGL backend could not be initialised"));
  session.imgui_gl = true;

  CreationContext context{
      .gui_context = events::GuiContext([waker = session.waker] { waker->request(); }),
      .native_window = native_window_handle(window),
      .fonts = fonts,
  };
  std::unique_ptr<WindowApp> app = create(context);

  FramePacer pacer;
  std::uint64_t inputs_seen = 0;
  std::uint64_t requests_seen = 0;
  for (;;) {
    if (pacer.frame_due()) {
      glfwPollEvents();
    } else if (const auto deadline = pacer.deadline()) {
      const auto wait = std::chrono::duration<double>(*deadline - Clock::now()).count();
      if (wait > 0)
        glfwWaitEventsTimeout(wait);
      else
        glfwPollEvents();
    } else {
      glfwWaitEvents();
    }
    // A wake that brought neither input nor a repaint request (an event that
    // changes nothing on the screen) runs no frame, unless a requested one is due.
    const std::uint64_t inputs = session.input.events;
    const std::uint64_t requests = session.waker->requests();
    pacer.woke(inputs != inputs_seen || requests != requests_seen, Clock::now());
    inputs_seen = inputs;
    requests_seen = requests;
    if (!pacer.frame_due()) continue;

    const auto started = Clock::now();
    // A close request is seen by the application in the frame after it arrives;
    // unless the application cancels it there, the window closes.
    const bool close_requested = glfwWindowShouldClose(window) != 0;
    GlfwFrame frame(window, close_requested);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    app->update(frame);
    ImGui::Render();
    pacer.drawn(draw_fingerprint(*ImGui::GetDrawData()), frame.next_frame(), frame.animating());
    render(window);
    // Glyphs for the characters this frame's text lacked, for the frames to come.
    fonts.glyphs->load_wanted();
    if (options.frame_observer) options.frame_observer(Clock::now() - started);

    if (close_requested && !frame.close_cancelled()) break;
    if (frame.close_called()) {
      // The application closes its window as a user would: the request reaches it
      // in the next frame.
      glfwSetWindowShouldClose(window, GLFW_TRUE);
      pacer.woke(true, Clock::now());
    }
  }

  // The application goes first: its shut-down may still use the window.
  app.reset();
  return {};
}

} // namespace talmoro::app
