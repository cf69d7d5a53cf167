#include "app/transcript_editor.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "app/soft_wrap.h"
#include "platform/utf8.h"

namespace talmoro::app {

namespace {

constexpr const char* kLabel = "##transcript";
constexpr int kMinRows = 4;
constexpr std::size_t kUndoSteps = 100;

using platform::utf32_to_utf8;
using platform::utf8_to_utf32;

// What the editor keeps between frames beside the toolkit's own editor state: the
// transcript as editing began (Escape restores it) and the undo and redo steps. It
// keeps the steps itself, as whole transcripts, because the toolkit's own undo
// records edits of the shown text, whose soft breaks move after every edit.
struct Memory {
  std::u32string at_start;
  std::vector<std::u32string> undo;
  std::vector<std::u32string> redo;

  // The last wraps of the transcript. The panel asks for the wrap several times a
  // frame (for its height, then for the editor at its width and, when it scrolls,
  // beside the scroll bar), and every frame while the editor is active; the text,
  // the width and the font's glyphs change far less often than frames are drawn.
  struct Wrap {
    std::string text;
    const ImFont* font = nullptr;
    float font_size = 0.0f;
    int glyphs = -1; // grows when the atlas gains glyphs, whose widths differ from the fallback's
    float width = 0.0f;
    WrappedText wrapped;
    std::uint64_t used = 0;
  };
  std::array<Wrap, 2> wraps;
  std::uint64_t wrap_clock = 0;
};

// One memory per toolkit context, released with the context.
Memory& memory() {
  static std::unordered_map<ImGuiContext*, Memory> memories;
  ImGuiContext* context = ImGui::GetCurrentContext();
  auto [it, added] = memories.try_emplace(context);
  if (added) {
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_Shutdown;
    hook.Callback = [](ImGuiContext* ended, ImGuiContextHook*) { memories.erase(ended); };
    ImGui::AddContextHook(context, &hook);
  }
  return it->second;
}

// `text` wrapped for the editor, from the memory when it was wrapped so already.
const WrappedText& wrapped_text(Memory& mem, std::string_view text, const ImFont& font, float width) {
  const auto same = [&](const Memory::Wrap& w) {
    return w.font == &font && w.font_size == font.FontSize && w.glyphs == font.Glyphs.Size &&
           w.width == width && w.text == text;
  };
  auto hit = std::ranges::find_if(mem.wraps, same);
  if (hit == mem.wraps.end()) {
    hit = std::ranges::min_element(mem.wraps, {}, &Memory::Wrap::used);
    *hit = {std::string(text),
            &font,
            font.FontSize,
            font.Glyphs.Size,
            width,
            wrap_for_editing(text, font, width),
            0};
  }
  hit->used = ++mem.wrap_clock;
  return hit->wrapped;
}

enum class Command : std::uint8_t { Edit, Undo, Redo, Resync };

// This frame's editing, handed to the editor's callback.
struct FrameEdit {
  const ImFont* font = nullptr;
  float width = 0.0f;
  std::u32string text; // the transcript as the frame began
  WrappedText before;  // what the editor held as the frame began
  std::size_t edit_start = SIZE_MAX;
  std::size_t cursor_before = SIZE_MAX;
  Command command = Command::Edit;
  Memory* memory = nullptr;
  std::optional<std::u32string> result; // the transcript after this frame
};

std::size_t byte_offset(const std::u32string& text, std::size_t chars) {
  return utf32_to_utf8(std::u32string_view(text).substr(0, std::min(chars, text.size()))).size();
}

std::size_t chars_in(const char* text, int bytes) {
  return utf8_to_utf32(std::string_view(text, static_cast<std::size_t>(std::max(bytes, 0)))).size();
}

std::size_t line_count(const WrappedText& wrapped) {
  return 1 + static_cast<std::size_t>(std::ranges::count(wrapped.shown, U'\n'));
}

// Where an undo or redo leaves the cursor: after the stretch that it changed.
std::size_t end_of_change(std::u32string_view from, std::u32string_view to) {
  std::size_t tail = 0;
  while (tail < from.size() && tail < to.size() && from[from.size() - 1 - tail] == to[to.size() - 1 - tail])
    ++tail;
  return to.size() - tail;
}

// Takes `from`'s last step onto `to` and returns it, the current text going the
// other way.
std::optional<std::u32string> step(std::vector<std::u32string>& from, std::vector<std::u32string>& to,
                                   const std::u32string& current) {
  if (from.empty()) return std::nullopt;
  std::u32string text = std::move(from.back());
  from.pop_back();
  to.push_back(current);
  return text;
}

// Called by the toolkit's editor every frame it is active, after this frame's
// keys and characters: maps the edit back to the transcript and hands the editor
// the transcript wrapped afresh.
int on_editor_frame(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag != ImGuiInputTextFlags_CallbackAlways) return 0;
  FrameEdit& frame = *static_cast<FrameEdit*>(data->UserData);
  const std::u32string held =
      utf8_to_utf32(std::string_view(data->Buf, static_cast<std::size_t>(data->BufTextLen)));
  const std::size_t cursor = chars_in(data->Buf, data->CursorPos);
  const std::size_t selection_start = chars_in(data->Buf, data->SelectionStart);
  const std::size_t selection_end = chars_in(data->Buf, data->SelectionEnd);

  std::u32string text;
  std::size_t text_cursor = 0;
  std::optional<std::pair<std::size_t, std::size_t>> text_selection;
  std::optional<std::u32string> stepped;
  if (frame.command == Command::Undo) stepped = step(frame.memory->undo, frame.memory->redo, frame.text);
  if (frame.command == Command::Redo) stepped = step(frame.memory->redo, frame.memory->undo, frame.text);
  if (stepped) {
    text_cursor = end_of_change(frame.text, *stepped);
    text = std::move(*stepped);
  } else if (frame.command == Command::Resync) {
    // The editor held something else than the transcript wrapped: it gets the
    // transcript back, and this frame's keys are lost.
    text = frame.text;
    text_cursor = std::min(cursor, text.size());
  } else {
    const Edit edit{frame.text, frame.before, frame.edit_start, frame.cursor_before, held, cursor};
    EditedText edited = apply_edit(edit);
    text_cursor = edited.cursor;
    if (selection_start != selection_end)
      text_selection.emplace(edited.position(selection_start), edited.position(selection_end));
    text = std::move(edited.text);
  }

  const WrappedText& now = wrapped_text(*frame.memory, utf32_to_utf8(text), *frame.font, frame.width);
  const bool same = std::ranges::equal(now.shown, held, {}, as_held);
  if (!same || stepped || frame.command == Command::Resync) {
    const std::string shown = utf32_to_utf8(now.shown);
    data->DeleteChars(0, data->BufTextLen);
    data->InsertChars(0, shown.data(), shown.data() + shown.size());
    data->CursorPos = static_cast<int>(byte_offset(now.shown, text_to_shown(now.breaks, text_cursor)));
    data->SelectionStart = data->SelectionEnd = data->CursorPos;
    if (text_selection) {
      data->SelectionStart =
          static_cast<int>(byte_offset(now.shown, text_to_shown(now.breaks, text_selection->first)));
      data->SelectionEnd =
          static_cast<int>(byte_offset(now.shown, text_to_shown(now.breaks, text_selection->second)));
    }
  }
  frame.result = std::move(text);
  return 0;
}

// Copies from the editor, caught on their way to the clipboard: what the editor
// copies is shown text, soft breaks and all.
class ClipboardCatch {
public:
  ClipboardCatch()
      : io_(ImGui::GetIO()), set_(io_.SetClipboardTextFn), get_(io_.GetClipboardTextFn),
        data_(io_.ClipboardUserData) {
    io_.SetClipboardTextFn = [](void* self, const char* text) {
      static_cast<ClipboardCatch*>(self)->caught_ = text;
    };
    io_.GetClipboardTextFn = [](void* self) -> const char* {
      auto& catcher = *static_cast<ClipboardCatch*>(self);
      return catcher.get_ ? catcher.get_(catcher.data_) : nullptr;
    };
    io_.ClipboardUserData = this;
  }
  ~ClipboardCatch() {
    io_.SetClipboardTextFn = set_;
    io_.GetClipboardTextFn = get_;
    io_.ClipboardUserData = data_;
  }
  ClipboardCatch(const ClipboardCatch&) = delete;
  ClipboardCatch& operator=(const ClipboardCatch&) = delete;

  const std::optional<std::string>& caught() const { return caught_; }
  void pass_on(const std::string& text) const {
    if (set_) set_(data_, text.c_str());
  }

private:
  ImGuiIO& io_;
  void (*set_)(void*, const char*);
  const char* (*get_)(void*);
  void* data_;
  std::optional<std::string> caught_;
};

// The transcript's text that a copy of the shown range [begin, end) stands for; the
// range is found again in the shown text if the selection moved in the same frame.
std::u32string copied_text(const FrameEdit& frame, std::size_t begin, std::size_t end,
                           const std::string& caught) {
  const std::u32string copied = utf8_to_utf32(caught);
  const std::u32string_view shown = frame.before.shown;
  if (end > shown.size() || !std::ranges::equal(shown.substr(begin, end - begin), copied, {}, as_held)) {
    const auto found = std::ranges::search(shown, copied, {}, as_held);
    if (found.empty() && !copied.empty()) return copied;
    begin = static_cast<std::size_t>(found.begin() - shown.begin());
    end = begin + copied.size();
  }
  return text_of_range(frame.text, frame.before.breaks, begin, end);
}

bool key_pressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key)); }

} // namespace

float transcript_editor_height(const std::string& text, float width) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const WrappedText& wrapped =
      wrapped_text(memory(), text, *ImGui::GetFont(), width - 2.0f * style.FramePadding.x);
  const auto rows = static_cast<float>(std::max<std::size_t>(kMinRows, line_count(wrapped)));
  return rows * ImGui::GetFontSize() + 2.0f * style.FramePadding.y;
}

bool draw_transcript_editor(std::string& transcript, float height) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImGuiIO& io = ImGui::GetIO();
  const ImVec2 room = ImGui::GetContentRegionAvail();
  height = std::min(height, room.y);
  Memory& mem = memory();

  FrameEdit frame;
  frame.font = ImGui::GetFont();
  frame.memory = &mem;
  frame.text = utf8_to_utf32(transcript);
  frame.width = room.x - 2.0f * style.FramePadding.x;
  WrappedText wrapped = wrapped_text(mem, transcript, *frame.font, frame.width);
  if (static_cast<float>(line_count(wrapped)) * ImGui::GetFontSize() + 2.0f * style.FramePadding.y > height) {
    // The editor scrolls: its scroll bar takes part of the width.
    frame.width -= style.ScrollbarSize;
    wrapped = wrapped_text(mem, transcript, *frame.font, frame.width);
  }

  const ImGuiID id = ImGui::GetID(kLabel);
  const ImGuiInputTextState* state = ImGui::GetInputTextState(id);
  const bool was_active = ImGui::GetActiveID() == id && state != nullptr;
  std::optional<std::pair<std::size_t, std::size_t>> selection;
  bool escape = false;
  if (was_active) {
    std::u32string held(state->TextW.Data, state->TextW.Data + state->CurLenW);
    if (auto breaks = find_soft_breaks(held, frame.text)) {
      frame.before = {std::move(held), std::move(*breaks)};
    } else {
      frame.before = wrapped;
      frame.command = Command::Resync;
    }
    const auto [low, high] = std::minmax(state->Stb.select_start, state->Stb.select_end);
    frame.cursor_before = static_cast<std::size_t>(state->Stb.cursor);
    frame.edit_start = low != high ? static_cast<std::size_t>(low) : frame.cursor_before;
    if (low != high) selection.emplace(low, high);
    // The toolkit's own shortcuts, which its undo would otherwise take.
    const bool ctrl = io.KeyMods == ImGuiKeyModFlags_Ctrl;
    if (frame.command == Command::Edit && ctrl && key_pressed(ImGuiKey_Z)) frame.command = Command::Undo;
    if (frame.command == Command::Edit && ctrl && key_pressed(ImGuiKey_Y)) frame.command = Command::Redo;
    escape = key_pressed(ImGuiKey_Escape);
  } else {
    frame.before = wrapped;
  }

  std::string shown = utf32_to_utf8(wrapped.shown);
  bool active = false;
  {
    ClipboardCatch clipboard;
    ImGui::InputTextMultiline(kLabel, &shown, ImVec2(-FLT_MIN, height),
                              ImGuiInputTextFlags_CallbackAlways | ImGuiInputTextFlags_NoHorizontalScroll |
                                  ImGuiInputTextFlags_NoUndoRedo,
                              on_editor_frame, &frame);
    active = ImGui::IsItemActive();
    if (clipboard.caught()) {
      const auto [begin, end] =
          selection.value_or(std::pair<std::size_t, std::size_t>{0, frame.before.shown.size()});
      clipboard.pass_on(utf32_to_utf8(copied_text(frame, begin, end, *clipboard.caught())));
    }
  }

  if (escape && !frame.result) {
    // The toolkit's editor went back to its text as editing began.
    transcript = utf32_to_utf8(mem.at_start);
  } else if (frame.result && *frame.result != frame.text) {
    if (frame.command == Command::Edit) {
      mem.undo.push_back(frame.text);
      if (mem.undo.size() > kUndoSteps) mem.undo.erase(mem.undo.begin());
      mem.redo.clear();
    }
    transcript = utf32_to_utf8(*frame.result);
  }
  if (active && !was_active) {
    mem.at_start = utf8_to_utf32(transcript);
    mem.undo.clear();
    mem.redo.clear();
  }
  return active;
}

} // namespace talmoro::app
