// Channels between threads and tasks: bounded and unbounded multi-producer,
// single-consumer queues, and one-shots.
//
// - A channel yields every queued value before it reports "closed".
// - Dropping the last Sender closes it; dropping the Receiver closes it too and
//   destroys what was queued, and from then on every send fails and hands the value
//   back.
// - Waiting calls (`send` on a full bounded channel, `recv`, `recv_timeout`) are
//   cancellation points of the runtime; the non-waiting ones never throw Cancelled.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/waker.h"

namespace talmoro::runtime {

enum class RecvError {
  Empty,  // nothing queued (or, for recv_timeout, nothing arrived in time)
  Closed, // nothing queued and no sender left
};

enum class SendErrorKind {
  Full,   // a bounded channel with no room (try_send only)
  Closed, // the receiver is gone
};

template <typename T> struct TrySendError {
  SendErrorKind kind;
  T value;
};

namespace detail {

template <typename T> class ChannelCore final : public Watchable {
public:
  explicit ChannelCore(std::optional<std::size_t> capacity) : capacity_(capacity) {}

  WakerToken add_waker(const std::shared_ptr<Waker>& waker) override {
    std::lock_guard lock(mutex_);
    return wakers_.add(waker);
  }
  void remove_waker(WakerToken token) override {
    std::lock_guard lock(mutex_);
    wakers_.remove(token);
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::unique_lock lock(mutex_);
    if (--senders_ == 0) notify_locked();
  }
  void drop_receiver() {
    std::deque<T> dropped;
    {
      std::unique_lock lock(mutex_);
      receiver_alive_ = false;
      dropped.swap(queue_);
      notify_locked();
    }
    // `dropped` is destroyed here, outside the lock: a value's destructor may itself
    // touch channels.
  }

  std::expected<void, TrySendError<T>> try_send(T value) {
    std::unique_lock lock(mutex_);
    if (!receiver_alive_) return std::unexpected(TrySendError<T>{SendErrorKind::Closed, std::move(value)});
    if (capacity_ && queue_.size() >= *capacity_)
      return std::unexpected(TrySendError<T>{SendErrorKind::Full, std::move(value)});
    queue_.push_back(std::move(value));
    notify_locked();
    return {};
  }

  std::expected<void, T> send(T value) {
    const auto& waker = current_waker();
    std::optional<WakerRegistration> registration;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (!receiver_alive_) return std::unexpected(std::move(value));
        if (!capacity_ || queue_.size() < *capacity_) {
          queue_.push_back(std::move(value));
          notify_locked();
          return {};
        }
      }
      if (!registration) {
        registration.emplace(*this, waker);
        continue; // look again now that a change will wake us
      }
      waker->wait();
    }
  }

  std::expected<T, RecvError> try_recv() {
    std::unique_lock lock(mutex_);
    return take_locked();
  }

  std::expected<T, RecvError> recv(std::optional<Waker::Clock::time_point> deadline) {
    const auto& waker = current_waker();
    std::optional<WakerRegistration> registration;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        auto result = take_locked();
        if (result || result.error() == RecvError::Closed) return result;
      }
      if (!registration) {
        registration.emplace(*this, waker);
        continue;
      }
      if (!waker->wait(deadline)) {
        std::unique_lock lock(mutex_);
        return take_locked();
      }
    }
  }

  std::size_t len() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  bool closed_for_senders() const {
    std::lock_guard lock(mutex_);
    return !receiver_alive_;
  }

private:
  std::expected<T, RecvError> take_locked() {
    if (!queue_.empty()) {
      T value = std::move(queue_.front());
      queue_.pop_front();
      notify_locked(); // a bounded sender may be waiting for the room
      return value;
    }
    return std::unexpected(senders_ == 0 ? RecvError::Closed : RecvError::Empty);
  }
  void notify_locked() { wakers_.notify_all(); }

  mutable std::mutex mutex_;
  std::deque<T> queue_;
  std::optional<std::size_t> capacity_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
  WakerSet wakers_;
};

} // namespace detail

template <typename T> class Receiver;

// The sending end; copies share the channel, and the channel closes when the last
// copy is gone.
template <typename T> class Sender {
public:
  Sender() = default; // an empty sender, belonging to no channel
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (core_) core_->add_sender();
  }
  Sender(const Sender& other) : Sender(other.core_) {}
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (core_) {
      core_->drop_sender();
      core_.reset();
    }
  }
  explicit operator bool() const { return core_ != nullptr; }

  // Waits for room on a bounded channel; fails, handing the value back, when the
  // receiver is gone (also while waiting). A cancellation point when it waits.
  std::expected<void, T> send(T value) const {
    if (!core_) return std::unexpected(std::move(value));
    return core_->send(std::move(value));
  }
  // Never waits: full or closed, the value comes back.
  std::expected<void, TrySendError<T>> try_send(T value) const {
    if (!core_) return std::unexpected(TrySendError<T>{SendErrorKind::Closed, std::move(value)});
    return core_->try_send(std::move(value));
  }
  // True when the receiver is gone.
  bool is_closed() const { return !core_ || core_->closed_for_senders(); }

  bool same_channel(const Sender& other) const { return core_ == other.core_; }

private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// The receiving end; move-only. Dropping it closes the channel and destroys the
// values still queued.
template <typename T> class Receiver {
public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  void reset() {
    if (core_) {
      core_->drop_receiver();
      core_.reset();
    }
  }
  explicit operator bool() const { return core_ != nullptr; }

  // Waits for a value; nullopt once the channel is closed and drained. A
  // cancellation point when it waits.
  std::optional<T> recv() {
    if (!core_) return std::nullopt;
    auto r = core_->recv(std::nullopt);
    if (r) return std::move(*r);
    return std::nullopt;
  }
  // Like recv, but gives RecvError::Empty when nothing arrived within `timeout`.
  std::expected<T, RecvError> recv_timeout(std::chrono::nanoseconds timeout) {
    if (!core_) return std::unexpected(RecvError::Closed);
    return core_->recv(Waker::Clock::now() + timeout);
  }
  // Never waits: a value, Empty or Closed.
  std::expected<T, RecvError> try_recv() {
    if (!core_) return std::unexpected(RecvError::Closed);
    return core_->try_recv();
  }
  std::size_t len() const { return core_ ? core_->len() : 0; }

  // For waiting on several receivers at once (see WakerRegistration).
  Watchable& watchable() { return *core_; }

private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T> std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

template <typename T> std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto core = std::make_shared<detail::ChannelCore<T>>(std::nullopt);
  return {Sender<T>(core), Receiver<T>(core)};
}

// One-shot: exactly one value, or word that the sender was dropped. Sending consumes
// the sender.
template <typename T> class OneshotSender {
public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> inner) : inner_(std::move(inner)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;

  explicit operator bool() const { return static_cast<bool>(inner_); }
  // Delivers the value (never waits); hands it back when the receiver is gone.
  std::expected<void, T> send(T value) {
    Sender<T> inner = std::move(inner_);
    if (!inner) return std::unexpected(std::move(value));
    auto r = inner.try_send(std::move(value));
    if (!r) return std::unexpected(std::move(r.error().value));
    return {};
  }
  bool is_closed() const { return inner_.is_closed(); }

private:
  Sender<T> inner_;
};

template <typename T> class OneshotReceiver {
public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(Receiver<T> inner) : inner_(std::move(inner)) {}

  explicit operator bool() const { return static_cast<bool>(inner_); }
  // Waits for the value; RecvError::Closed when the sender was dropped without one.
  // A cancellation point.
  std::expected<T, RecvError> recv() {
    auto v = inner_.recv();
    if (v) return std::move(*v);
    return std::unexpected(RecvError::Closed);
  }
  std::expected<T, RecvError> try_recv() { return inner_.try_recv(); }
  void reset() { inner_.reset(); }
  Watchable& watchable() { return inner_.watchable(); }

private:
  Receiver<T> inner_;
};

template <typename T> std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [tx, rx] = bounded<T>(1);
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

} // namespace talmoro::runtime
