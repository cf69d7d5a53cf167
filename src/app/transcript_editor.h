// The transcript editor: the toolkit's multi-line editor with soft line breaks
// (soft_wrap.h), so that the transcript wraps at the editor's width and stays
// editable: cursor, selection, typing, cut, copy and paste, undo and redo. The
// transcript, and whatever is copied from the editor, never holds a soft break.
#pragma once

#include <string>

namespace talmoro::app {

// The height the editor needs for `text` in the current font when it is `width`
// wide: every wrapped line, and at least four rows.
float transcript_editor_height(const std::string& text, float width);

// Draws the editor bound to `transcript`, `height` high or as high as the room left
// in the current region when that is less (it then scrolls), and applies this
// frame's edits to the transcript; true while it holds the keyboard focus after
// this frame's input. Escape leaves the editor and restores the transcript as it
// was when editing began, as the toolkit's editor does.
bool draw_transcript_editor(std::string& transcript, float height);

} // namespace talmoro::app
