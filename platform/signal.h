#pragma once
// A small multi-listener event. Listeners run synchronously, in the order they
// connected. A listener may connect or disconnect listeners (itself included)
// while the event is being raised; a disconnected listener is never called
// again, and the signal may even be destroyed from inside a listener.
// Raising the event allocates nothing.

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace km36 {

// Owns one listener's place in a signal: destroying or disconnecting it removes
// the listener. Move-only; outliving the signal is harmless.
class Connection {
public:
  Connection() = default;
  explicit Connection(std::function<void()> disconnect) : disconnect_(std::move(disconnect)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept : disconnect_(std::exchange(other.disconnect_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept {
    if (this != &other) {
      Disconnect();
      disconnect_ = std::exchange(other.disconnect_, nullptr);
    }
    return *this;
  }
  ~Connection() { Disconnect(); }

  void Disconnect() {
    if (auto fn = std::exchange(disconnect_, nullptr)) fn();
  }
  bool Connected() const { return static_cast<bool>(disconnect_); }

private:
  std::function<void()> disconnect_;
};

template <typename... Args>
class Signal {
public:
  using Listener = std::function<void(Args...)>;

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  [[nodiscard]] Connection Connect(Listener fn) {
    auto slot = std::make_shared<Slot>();
    slot->fn = std::move(fn);
    state_->slots.push_back(slot);
    std::weak_ptr<State> weakState = state_;
    std::weak_ptr<Slot> weakSlot = slot;
    return Connection([weakState, weakSlot] {
      if (auto s = weakSlot.lock()) s->alive = false;
      if (auto st = weakState.lock()) {
        st->dirty = true;
        if (st->emitting == 0) st->Compact();
      }
    });
  }

  void Emit(Args... args) const {
    // Hold the state so that a listener may destroy the signal's owner.
    std::shared_ptr<State> st = state_;
    ++st->emitting;
    const std::size_t count = st->slots.size();  // listeners added now wait for the next emit
    for (std::size_t i = 0; i < count; ++i) {
      std::shared_ptr<Slot> slot = st->slots[i];
      if (slot->alive) slot->fn(args...);
    }
    if (--st->emitting == 0 && st->dirty) st->Compact();
  }

  std::size_t ListenerCount() const {
    std::size_t n = 0;
    for (const auto& s : state_->slots) n += s->alive ? 1 : 0;
    return n;
  }

private:
  struct Slot {
    Listener fn;
    bool alive = true;
  };
  struct State {
    std::vector<std::shared_ptr<Slot>> slots;
    int emitting = 0;
    bool dirty = false;
    void Compact() {
      std::erase_if(slots, [](const std::shared_ptr<Slot>& s) { return !s->alive; });
      dirty = false;
    }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace km36
