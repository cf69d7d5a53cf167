/*
 * Implements the router's wait. It lists what notifies for each of the eight sources, in Outcome's
 * order. It gives wait_for_any an examiner that tries one source and stores any outcome in the
 * Outcome alternative with the same index. Always-installed channels give messages and are set
 * aside once closed; optional receivers give a value or their end while present.
 */
#include <array>
#include <utility>

#include "events/event_router.h"
#include "events/source_wait.h"

namespace talmoro::events {

namespace {

template <typename Rx> runtime::Watchable* watched(Rx& receiver) {
  return receiver ? &receiver.watchable() : nullptr;
}
// An absent optional receiver has no watchable, so nothing is registered for it and it never wakes
// the wait.
template <typename Rx> runtime::Watchable* watched(std::optional<Rx>& receiver) {
  return receiver ? watched(*receiver) : nullptr;
}

// A channel that is always installed: a queued message is an outcome; a closed
// channel has none and is set aside.
template <std::size_t Source, typename T>
Examined take_message(runtime::Receiver<T>& receiver, std::optional<Outcome>& taken) {
  auto message = receiver.try_recv();
  if (message) {
    taken.emplace(std::in_place_index<Source>, std::move(*message));
    return Examined::Taken;
  }
  // A closed channel gives no outcome and is passed over for the rest of this wait; an empty one
  // is looked at again in the next round.
  return message.error() == runtime::RecvError::Closed ? Examined::SetAside : Examined::Nothing;
}

// An optional receiver: while present, a value and the end are both outcomes.
template <std::size_t Source, typename Rx>
Examined take_value_or_end(std::optional<Rx>& receiver, std::optional<Outcome>& taken) {
  if (!receiver) return Examined::Nothing;
  auto value = receiver->try_recv();
  // Any other result is an outcome: a value fills the wrapper's optional, and any other error
  // leaves it empty, which reports the receiver's end.
  if (!value && value.error() == runtime::RecvError::Empty) return Examined::Nothing;
  using Wrapped = std::variant_alternative_t<Source, Outcome>;
  taken.emplace(std::in_place_index<Source>,
                Wrapped{value ? std::make_optional(std::move(*value)) : std::nullopt});
  return Examined::Taken;
}

} // namespace

Outcome wait_for_outcome(EventRouter& router) {
  const std::array<runtime::Watchable*, kSourceCount> sources = {
      watched(router.audio_events),    watched(router.tray_commands),     watched(router.download_status),
      watched(router.download_result), watched(router.model_load_result), watched(router.stream),
      watched(router.engine),          watched(router.commands),
  };
  std::optional<Outcome> taken;
  wait_for_any(sources, [&](std::size_t source) {
    switch (source) {
    case 0: return take_message<0>(router.audio_events, taken);
    case 1: return take_message<1>(router.tray_commands, taken);
    case 2: return take_message<2>(router.download_status, taken);
    case 3: return take_value_or_end<3>(router.download_result, taken);
    case 4: return take_value_or_end<4>(router.model_load_result, taken);
    case 5: return take_value_or_end<5>(router.stream, taken);
    case 6: return take_value_or_end<6>(router.engine, taken);
    default: return take_message<7>(router.commands, taken);
    }
  });
  // taken is always set here: wait_for_any returns only after the examiner said Taken, and every
  // path that says Taken fills it first.
  return std::move(*taken);
}

} // namespace talmoro::events
