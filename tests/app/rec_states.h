// The recording states by short names, for the tables of the window application's
// tests.
#pragma once

#include "app/dictation_app.h"

namespace talmoro::testing {

inline const app::RecState kIdle = app::RecState::Idle{};
inline const app::RecState kStartingPtt = app::RecState::Starting{app::RecordingMode::PushToTalk};
inline const app::RecState kStartingCont = app::RecState::Starting{app::RecordingMode::Continuous};
inline const app::RecState kPtt = app::RecState::RecordingPushToTalk{};
inline const app::RecState kCont = app::RecState::RecordingContinuous{};

} // namespace talmoro::testing
