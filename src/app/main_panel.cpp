/*
 * Draws the whole panel for one frame through Dear ImGui. The panel reads and changes a
 * DictationApp. Until the model files are ready, only the heading and the download view show.
 * After that come the transcript section, the buttons and labels, and the device and preload
 * settings. Each changed setting saves the config and then reloads the model or prepares the input
 * device. The transcript section gets the height left over by the controls below it, which the
 * last frame measured and stored in the window's state storage. The result tells the caller
 * whether something animates.
 */
#include "app/main_panel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "app/panel_decisions.h"
#include "app/panel_glyphs.h"
#include "app/transcript_editor.h"

namespace talmoro::app {

namespace {

constexpr float kRecordButtonWidth = 200.0f;
constexpr float kRecordButtonHeight = 40.0f;
constexpr float kRecordButtonRounding = 8.0f;
constexpr float kSectionMargin = 6.0f;
constexpr float kScrollMaxHeight = 200.0f;

// Always fully opaque.
ImU32 colour(Rgb c) { return IM_COL32(c.r, c.g, c.b, 255); }
ImVec4 colour_vec(Rgb c) { return ImGui::ColorConvertU32ToFloat4(colour(c)); }

// An extra gap of `points` between two widgets, on top of the usual item spacing.
void space(float points) {
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  // The dummy adds the item spacing again after itself. Example: with spacing 4 and points 10, the
  // dummy is 6 tall, and with its own spacing of 4 the gap grows by 10.
  ImGui::Dummy(ImVec2(0.0f, std::max(0.0f, points - spacing)));
}

// Pushes `font` when the shell registered one; the default font otherwise.
class FontScope {
public:
  // pushed_ records whether a push happened, so the destructor pops only then and the font stack
  // stays balanced.
  explicit FontScope(ImFont* font) : pushed_(font != nullptr) {
    if (pushed_) ImGui::PushFont(font);
  }
  ~FontScope() {
    if (pushed_) ImGui::PopFont();
  }
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;

private:
  bool pushed_;
};

// A label that wraps at the window's edge, so that a long status or error line
// shows whole.
void wrapped_text(const std::string& text) {
  // A wrap position of 0 wraps at the right edge of the current window's content region.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
  ImGui::PopTextWrapPos();
}

void coloured_text(const ColouredText& label) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour_vec(label.colour));
  wrapped_text(label.text);
  ImGui::PopStyleColor();
}

// One stretch of text in one colour.
struct TextRun {
  std::string_view text;
  ImU32 colour = 0;
};

struct Line {
  const char* begin;
  const char* end;
};

// Reads the byte count from the lead byte. A continuation byte or an invalid lead byte counts as
// 1, so a scan over broken UTF-8 still moves forward.
std::size_t utf8_length(const char* s) {
  const auto b = static_cast<unsigned char>(*s);
  return b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
}

// Breaks `text` into lines no wider than `width`, at word boundaries where it can,
// as Dear ImGui's own wrapped text does.
std::vector<Line> wrap_lines(const ImFont& font, float size, std::string_view text, float width) {
  std::vector<Line> lines;
  const char* s = text.data();
  const char* const end = text.data() + text.size();
  const float scale = size / font.FontSize;
  // Each pass emits one line, which ends at a newline or at the wrap point inside the current
  // paragraph. Example: "ab\ncd" gives "ab" and "cd". An empty text gives no lines, and a trailing
  // newline adds no empty line.
  while (s < end) {
    const char* newline = static_cast<const char*>(std::memchr(s, '\n', static_cast<std::size_t>(end - s)));
    if (!newline) newline = end;
    const char* wrap = s == newline ? s : font.CalcWordWrapPositionA(scale, s, newline, width);
    // When not even one character fits the width, one whole UTF-8 character is taken anyway, so
    // every line moves the scan forward.
    if (wrap == s && s < newline) wrap = std::min(newline, s + utf8_length(s));
    lines.push_back({s, wrap});
    s = wrap;
    // A newline is consumed. At a wrap point the spaces and tabs are skipped instead, so the next
    // line does not start with them.
    if (s < end && *s == '\n') {
      ++s;
    } else {
      while (s < newline && (*s == ' ' || *s == '\t'))
        ++s;
    }
  }
  return lines;
}

// Lines of the live transcript follow each other without extra spacing.
float line_height(float size) { return size; }

void draw_runs_laid_out(const std::vector<TextRun>& runs, const std::string& text,
                        const std::vector<Line>& lines, ImFont& font, float size, float width) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // Lines outside the visible part of the scrolling area are laid out but not drawn.
  const float visible_top = draw->GetClipRectMin().y;
  const float visible_bottom = draw->GetClipRectMax().y;
  // Where each run starts in the joined text.
  std::vector<std::size_t> starts;
  std::size_t offset = 0;
  for (const auto& run : runs) {
    starts.push_back(offset);
    offset += run.text.size();
  }
  const float height = line_height(size);
  float y = origin.y;
  for (const auto& line : lines) {
    if (y + height >= visible_top && y <= visible_bottom) {
      float x = origin.x;
      const char* s = line.begin;
      while (s < line.end) {
        const auto at = static_cast<std::size_t>(s - text.data());
        // Looks for the last run that starts at or before this byte. Example: runs "Hello "
        // starting at 0 and "wor" starting at 6; byte 7 gives run 1.
        std::size_t r = runs.size() - 1;
        while (r > 0 && starts[r] > at)
          --r;
        // The piece ends where its run ends or where the line ends, whichever comes first. A line
        // that crosses a run boundary is therefore drawn in pieces, each in its run's colour.
        const char* piece_end = std::min(line.end, text.data() + starts[r] + runs[r].text.size());
        if (piece_end <= s) piece_end = line.end; // an empty run: nothing to draw
        draw->AddText(&font, size, ImVec2(x, y), runs[r].colour, s, piece_end);
        x += font.CalcTextSizeA(size, FLT_MAX, 0.0f, s, piece_end).x;
        s = piece_end;
      }
    }
    y += height;
  }
  // Reserves the height of every line, including the lines that were not drawn, so that the scroll
  // range covers the whole text. It always reserves at least one line.
  ImGui::Dummy(ImVec2(width, std::max(1.0f, static_cast<float>(lines.size())) * height));
}

// Falls back to the current font's size when no transcript font is set.
float runs_font_size(ImFont* font) { return font ? font->FontSize : ImGui::GetFontSize(); }

// The confirmed transcript is drawn in the text colour and the pending text after it in the
// pending colour. A placeholder appears only when both are empty, so the runs are never empty.
std::vector<TextRun> live_runs(const DictationApp& app) {
  std::vector<TextRun> runs;
  if (!app.transcript.empty()) runs.push_back({app.transcript, ImGui::GetColorU32(ImGuiCol_Text)});
  if (!app.pending_text.empty()) runs.push_back({app.pending_text, colour(kPendingColour)});
  if (runs.empty()) runs.push_back({"(listening...)", colour(kPlaceholderColour)});
  return runs;
}

// The run offsets in draw_runs_laid_out index into this joined copy, so the text must be joined
// from the same runs in the same order.
std::string joined(const std::vector<TextRun>& runs) {
  std::string text;
  std::size_t total = 0;
  for (const auto& run : runs)
    total += run.text.size();
  text.reserve(total);
  for (const auto& run : runs)
    text += run.text;
  return text;
}

// While transcribing, the text is drawn read-only from the lines laid out earlier. With a finished
// transcript, the editor is drawn, and it alone can report focus.
void draw_transcript_view(DictationApp& app, const std::vector<TextRun>& runs, const std::string& text,
                          const std::vector<Line>& lines, float editor_height) {
  if (app.transcribing) {
    ImFont& font = app.fonts.transcript ? *app.fonts.transcript : *ImGui::GetFont();
    draw_runs_laid_out(runs, text, lines, font, runs_font_size(app.fonts.transcript),
                       ImGui::GetContentRegionAvail().x);
    app.transcript_has_focus = false;
  } else if (!app.transcript.empty()) {
    app.transcript_has_focus = draw_transcript_editor(app.transcript, editor_height);
  } else {
    coloured_text({"(transcription will appear here)", kPlaceholderColour});
    app.transcript_has_focus = false;
  }
}

// The height of everything the panel draws below the transcript section, as the
// last frame measured it (0 before the first measure). Kept in the toolkit's
// memory of the panel's window.
ImGuiID below_transcript_id() { return ImGui::GetID("##below_transcript"); }

// `room`: the height the section may take, so that every control below it stays in
// the window.
void draw_transcript_section(DictationApp& app, float room) {
  const ImGuiStyle& style = ImGui::GetStyle();
  // Subtracts the section's padding on both sides.
  const float inner_width = ImGui::GetContentRegionAvail().x - 2.0f * kSectionMargin;

  // The scrolling area is as tall as its content, up to its maximum; its content
  // is laid out first to know that height.
  std::vector<TextRun> runs;
  std::string text;
  std::vector<Line> lines;
  float content_height = 0.0f;
  float editor_height = 0.0f;
  if (app.transcribing) {
    runs = live_runs(app);
    text = joined(runs);
    ImFont& font = app.fonts.transcript ? *app.fonts.transcript : *ImGui::GetFont();
    const float size = runs_font_size(app.fonts.transcript);
    lines = wrap_lines(font, size, text, inner_width);
    content_height = static_cast<float>(std::max<std::size_t>(lines.size(), 1)) * line_height(size);
    // Content taller than the maximum will scroll, so it is wrapped again, narrower by the
    // scrollbar's width, and its height is measured again.
    if (content_height > kScrollMaxHeight) {
      lines = wrap_lines(font, size, text, inner_width - style.ScrollbarSize);
      content_height = static_cast<float>(lines.size()) * line_height(size);
    }
  } else if (!app.transcript.empty()) {
    editor_height = transcript_editor_height(app.transcript, inner_width);
    content_height = editor_height;
  } else {
    content_height = ImGui::GetTextLineHeight();
  }
  // The chrome is the top and bottom padding, the "Transcription:" label and one item spacing.
  const float chrome = 2.0f * kSectionMargin + ImGui::GetTextLineHeight() + style.ItemSpacing.y;
  // A tall transcript scrolls inside the room left by the controls below; at the
  // least one line of it shows.
  const float area_height = std::max(std::min({content_height, kScrollMaxHeight, room - chrome}),
                                     std::min(content_height, ImGui::GetTextLineHeight()));
  const float section_height = chrome + area_height;

  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kSectionMargin, kSectionMargin));
  // The outer section does not scroll; only the inner child scrolls.
  ImGui::BeginChild("##transcript_section", ImVec2(0.0f, section_height), true,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar();
  ImGui::TextUnformatted("Transcription:");
  ImGui::BeginChild("##transcript_scroll", ImVec2(0.0f, area_height), false);
  // Sticks to the bottom while scrolled to the end; stays put once scrolled away.
  const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
  draw_transcript_view(app, runs, text, lines, editor_height);
  if (at_end) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
  ImGui::EndChild();
}

void draw_clear_button(DictationApp& app) {
  if (ImGui::Button("Clear")) {
    app.transcript.clear();
    app.pending_text.clear();
  }
}

void draw_record_button(DictationApp& app) {
  // The label, fill and enabled state come from the recording state and the model's readiness.
  const RecordButton look = record_button(app.rec_state, app.model_files_ready, app.model_loading);
  // Centres the button. The gap is negative in a window narrower than the button, so it is clamped
  // to 0.
  const float gap = (ImGui::GetContentRegionAvail().x - kRecordButtonWidth) / 2.0f;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, gap));

  FontScope font(app.fonts.button);
  ImGui::PushStyleColor(ImGuiCol_Button, colour_vec(look.fill));
  // Hovered and active use the same fill, so the button's colour shows only the state.
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colour_vec(look.fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, colour_vec(look.fill));
  ImGui::PushStyleColor(ImGuiCol_Text, colour_vec(kButtonTextColour));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, kRecordButtonRounding);
  const ImVec2 text_size = ImGui::CalcTextSize(look.text.c_str());
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  // The button keeps its fixed size and grows only for a longer label.
  const ImVec2 size(std::max(kRecordButtonWidth, text_size.x + 2.0f * padding.x),
                    std::max(kRecordButtonHeight, text_size.y + 2.0f * padding.y));
  ImGui::BeginDisabled(!look.enabled);
  // "###record" keeps the widget's ID fixed while the label changes, so a press and release stay
  // on one button across a label change.
  const bool clicked = ImGui::Button((look.text + "###record").c_str(), size);
  ImGui::EndDisabled();
  ImGui::PopStyleVar();
  // Pops the four colours pushed above.
  ImGui::PopStyleColor(4);

  if (!clicked) return;
  if (look.active)
    app.stop_recording();
  else
    app.start_recording(RecState::RecordingContinuous{});
}

void draw_state_label(const DictationApp& app) {
  FontScope font(app.fonts.state);
  coloured_text(state_label(app.rec_state, app.transcribing));
}

void draw_inference_device_combo(DictationApp& app) {
  const std::size_t before = app.selected_inference_device;
  const std::string shown = inference_device_label(app.inference_devices[before], app.gpus);
  ImGui::BeginDisabled(!inference_combo_enabled(app.rec_state, app.transcribing, app.model_loading));
  if (ImGui::BeginCombo("Inference Device", shown.c_str())) {
    for (std::size_t i = 0; i < app.inference_devices.size(); ++i) {
      // The index as ID keeps two devices with the same label apart.
      ImGui::PushID(static_cast<int>(i));
      const std::string label = inference_device_label(app.inference_devices[i], app.gpus);
      if (ImGui::Selectable(label.c_str(), i == app.selected_inference_device))
        app.selected_inference_device = i;
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  ImGui::EndDisabled();

  // Changes take effect only when the selection changed. A loaded model is dropped and loaded
  // again for the new device; an unloaded one is left for later.
  if (app.selected_inference_device == before) return;
  app.config.inference_device = app.inference_devices[app.selected_inference_device];
  save_config(app.config);
  if (app.model) {
    app.model.reset();
    app.start_model_load();
  }
}

void draw_preload_checkbox(DictationApp& app) {
  const bool before = app.preload;
  ImGui::BeginDisabled(!preload_checkbox_enabled(app.rec_state, app.transcribing, app.model_files_ready));
  ImGui::Checkbox("Keep model in VRAM", &app.preload);
  ImGui::EndDisabled();

  if (app.preload == before) return;
  app.config.preload = app.preload;
  save_config(app.config);
  // Turning preload on starts a load. Turning it off drops the model only when no transcription is
  // using it.
  if (app.preload)
    app.start_model_load();
  else if (!app.transcribing)
    app.model.reset();
}

void draw_input_device_combo(DictationApp& app) {
  const std::size_t before = app.selected_input_device;
  // An index past the end of a shrunken list shows nothing chosen.
  const char* shown = before < app.input_devices.size() ? app.input_devices[before].c_str() : "";
  if (ImGui::BeginCombo("Input Device", shown)) {
    for (std::size_t i = 0; i < app.input_devices.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::Selectable(app.input_devices[i].c_str(), i == app.selected_input_device))
        app.selected_input_device = i;
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }

  if (app.selected_input_device == before) return;
  // The device is saved under its name without the default suffix.
  app.config.last_device = std::string(without_default_suffix(app.input_devices[app.selected_input_device]));
  save_config(app.config);
  app.prepare_input_device();
}

// True when its bar moves with time.
bool draw_download_view(const DictationApp& app) {
  const DownloadView view =
      download_view(app.download_status, app.download_total_bytes, app.download_fraction);
  for (const auto& label : view.labels) {
    if (label.colour)
      coloured_text({label.text, *label.colour});
    else
      wrapped_text(label.text);
  }
  if (view.bar) {
    if (view.bar->busy) {
      // A busy bar is drawn empty and without text, and a moving block is painted over it.
      ImGui::ProgressBar(0.0f, ImVec2(-FLT_MIN, 0.0f), "");
      // A block sweeping across the empty bar shows that something is under way.
      const ImVec2 min = ImGui::GetItemRectMin();
      const ImVec2 max = ImGui::GetItemRectMax();
      const float width = max.x - min.x;
      const float block = width * 0.25f;
      // The phase runs from 0 to 1 every 1.5 s, and x runs from one block before the bar's left
      // edge to its right edge; the clamps clip the block to the bar. Example: width 200 and phase
      // 0.5 give a block from 75 to 125.
      const float phase = static_cast<float>(std::fmod(ImGui::GetTime(), 1.5) / 1.5);
      const float x = min.x + phase * (width + block) - block;
      ImGui::GetWindowDrawList()->AddRectFilled(
          ImVec2(std::max(min.x, x), min.y), ImVec2(std::min(max.x, x + block), max.y),
          ImGui::GetColorU32(ImGuiCol_PlotHistogram), ImGui::GetStyle().FrameRounding);
    } else {
      ImGui::ProgressBar(view.bar->fraction, ImVec2(-FLT_MIN, 0.0f));
    }
  }
  space(10.0f);
  // True makes the caller treat the frame as animating, so frames keep coming while the sweep
  // runs.
  return view.bar && view.bar->busy;
}

} // namespace

DrawnPanel draw_main_panel(DictationApp& app) {
  // Called before any text is drawn, so that characters the fonts lack are noted this frame.
  want_panel_glyphs(app);
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  // Fills the main viewport's work area, without a title bar and without moving or resizing.
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  constexpr ImGuiWindowFlags flags =
      ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin("##main_panel", nullptr, flags);
  DrawnPanel drawn;

  {
    FontScope font(app.fonts.heading);
    ImGui::TextUnformatted("Talmoro");
  }
  space(10.0f);

  // Until the model files are ready, only the download view is drawn.
  if (!app.model_files_ready) {
    drawn.animates = draw_download_view(app);
    ImGui::End();
    return drawn;
  }

  ImGuiStorage& storage = *ImGui::GetStateStorage();
  // The room is the height left minus what the controls below took last frame. On the first frame
  // that height is 0, and the next frame corrects it.
  draw_transcript_section(app, ImGui::GetContentRegionAvail().y - storage.GetFloat(below_transcript_id()));
  const float below_top = ImGui::GetCursorPosY();
  if (app.copied_to_clipboard) coloured_text({"Copied to clipboard", kCopiedColour});
  draw_clear_button(app);
  space(14.0f);
  draw_record_button(app);
  space(4.0f);
  draw_state_label(app);
  space(5.0f);
  wrapped_text(app.status);
  space(10.0f);
  wrapped_text("Space: Hold = Push-to-talk | Double-tap = Continuous | Tap = Stop");
  space(5.0f);
  draw_inference_device_combo(app);
  draw_preload_checkbox(app);
  space(5.0f);
  draw_input_device_combo(app);
  // Stores the height of the controls below the section for the next frame's room.
  storage.SetFloat(below_transcript_id(), ImGui::GetCursorPosY() - below_top);

  ImGui::End();
  return drawn;
}

} // namespace talmoro::app
