// The transcript editor in a headless Dear ImGui context, driven with the mouse and
// keys as a user drives it: the transcript wraps, and what is typed, deleted,
// copied, undone or given up reaches the transcript (and the clipboard) without a
// soft line break.
#include "app/transcript_editor.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app_fixture.h"
#include "platform/utf8.h"

namespace talmoro::app {
namespace {

constexpr const char* kTranscript =
    "the quick brown fox jumps over the lazy dog and this is a test of the whisper model, thank you";

enum Key : int { Backspace = 1, Escape, A, C, X, Z, Y, End, Home, Down };

class TranscriptEditor : public ::testing::Test {
protected:
  TranscriptEditor() {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Backspace] = Backspace;
    io.KeyMap[ImGuiKey_Escape] = Escape;
    io.KeyMap[ImGuiKey_A] = A;
    io.KeyMap[ImGuiKey_C] = C;
    io.KeyMap[ImGuiKey_X] = X;
    io.KeyMap[ImGuiKey_Z] = Z;
    io.KeyMap[ImGuiKey_Y] = Y;
    io.KeyMap[ImGuiKey_End] = End;
    io.KeyMap[ImGuiKey_Home] = Home;
    io.KeyMap[ImGuiKey_DownArrow] = Down;
  }

  // One frame with the editor in a window `width` points wide.
  void frame() {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(width, 300));
    ImGui::Begin("editor", nullptr, ImGuiWindowFlags_NoDecoration);
    focus = draw_transcript_editor(text, transcript_editor_height(text, ImGui::GetContentRegionAvail().x));
    inner_width = ImGui::GetItemRectSize().x - 2.0f * ImGui::GetStyle().FramePadding.x;
    ImGui::End();
    ImGui::Render();
  }
  void click_into() {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(30, 15);
    frame(); // the window exists and is hovered
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
  }
  void press(int key, bool ctrl = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = ctrl;
    io.KeysDown[key] = true;
    frame();
    io.KeysDown[key] = false;
    io.KeyCtrl = false;
    frame();
  }
  void type(const char* utf8) {
    ImGui::GetIO().AddInputCharactersUTF8(utf8);
    frame();
  }
  // The text the toolkit's editor holds.
  static std::string shown() {
    const ImGuiInputTextState& state = GImGui->InputTextState;
    return platform::utf32_to_utf8(std::u32string(state.TextW.Data, state.TextW.Data + state.CurLenW));
  }
  static std::string clipboard() { return ImGui::GetClipboardText(); }

  testing::HeadlessImGui imgui;
  std::string text = kTranscript;
  float width = 300.0f;
  float inner_width = 0.0f;
  bool focus = false;
};

TEST_F(TranscriptEditor, ALongTranscriptWrapsWithinTheEditorAndStaysEditable) {
  click_into();
  ASSERT_TRUE(focus);
  const std::string lines = shown();
  ASSERT_GE(std::ranges::count(lines, '\n'), 2) << lines;
  std::string unwrapped = lines;
  std::ranges::replace(unwrapped, '\n', ' ');
  EXPECT_EQ(unwrapped, kTranscript);
  const ImFont& font = *ImGui::GetFont();
  for (std::size_t start = 0; start <= lines.size();) {
    const std::size_t end = std::min(lines.find('\n', start), lines.size());
    const std::string line = lines.substr(start, end - start);
    EXPECT_LE(font.CalcTextSizeA(font.FontSize, FLT_MAX, 0.0f, line.c_str()).x, inner_width) << line;
    start = end + 1;
  }

  // Typing at the end re-wraps the text; the transcript holds what was typed only.
  press(End, true);
  type(" and more words to wrap");
  EXPECT_EQ(text, std::string(kTranscript) + " and more words to wrap");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_TRUE(focus);

  // Backspace at the start of the second line takes the space before it.
  press(Home, true);
  press(Down);
  press(Home);
  press(Backspace);
  const std::size_t first_break = lines.find('\n');
  std::string joined = std::string(kTranscript) + " and more words to wrap";
  joined.erase(first_break, 1);
  EXPECT_EQ(text, joined);
}

TEST_F(TranscriptEditor, CopyAndCutGiveTheTranscriptsTextWithoutSoftBreaks) {
  click_into();
  press(A, true);
  press(C, true);
  EXPECT_EQ(clipboard(), kTranscript);
  EXPECT_EQ(text, kTranscript);
  ImGui::SetClipboardText("");
  press(A, true);
  press(X, true);
  EXPECT_EQ(clipboard(), kTranscript);
  EXPECT_EQ(text, "");
}

TEST_F(TranscriptEditor, UndoAndRedoStepThroughTheEdits) {
  click_into();
  press(End, true);
  type("X");
  type("Y");
  press(Z, true);
  EXPECT_EQ(text, std::string(kTranscript) + "X");
  press(Z, true);
  EXPECT_EQ(text, kTranscript);
  press(Y, true);
  EXPECT_EQ(text, std::string(kTranscript) + "X");
  EXPECT_EQ(shown().find("XY"), std::string::npos);
}

TEST_F(TranscriptEditor, EscapeLeavesTheEditorWithTheTranscriptAsEditingBegan) {
  click_into();
  press(End, true);
  type(" more words that wrap onto a line of their own");
  ASSERT_NE(text, kTranscript);
  press(Escape);
  EXPECT_FALSE(focus);
  EXPECT_EQ(text, kTranscript);
}

TEST_F(TranscriptEditor, ANarrowerEditorWhileEditingKeepsTheTranscriptWhole) {
  click_into();
  press(End, true);
  width = 200.0f; // the lines the editor holds now break elsewhere than it would
  type("Z");
  EXPECT_EQ(text, std::string(kTranscript) + "Z");
  width = 420.0f;
  type("W");
  EXPECT_EQ(text, std::string(kTranscript) + "ZW");
  std::string unwrapped = shown();
  std::ranges::replace(unwrapped, '\n', ' ');
  EXPECT_EQ(unwrapped, text);
}

} // namespace
} // namespace talmoro::app
