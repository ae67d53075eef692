/*
 * Tests of Signal and Connection. Listeners run in connect order and get the emitted arguments,
 * including references the caller sees changed. A Connection that is dropped or disconnected is
 * not called again, and one made during an Emit first runs on the next Emit. Each test keeps the
 * returned Connection in a local, because dropping it ends the subscription.
 */
#include "platform/signal.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace km36 {
namespace {

TEST(Signal, ListenersRunInConnectOrderWithTheArguments) {
  Signal<int, const std::string&> sig;
  std::vector<std::string> seen;
  auto a = sig.Connect([&](int n, const std::string& s) { seen.push_back("a" + std::to_string(n) + s); });
  auto b = sig.Connect([&](int n, const std::string& s) { seen.push_back("b" + std::to_string(n) + s); });
  sig.Emit(1, "x");
  EXPECT_EQ(seen, (std::vector<std::string>{"a1x", "b1x"}));
}

TEST(Signal, ReferenceArgumentsReachTheRaiser) {
  Signal<bool&> sig;
  auto c = sig.Connect([](bool& flag) { flag = true; });
  bool flag = false;
  sig.Emit(flag);
  EXPECT_TRUE(flag);
}

TEST(Signal, DroppedConnectionIsNeverCalledAgain) {
  Signal<> sig;
  int calls = 0;
  {
    // c is destroyed at the closing brace, so the second Emit reaches no listener.
    auto c = sig.Connect([&] { ++calls; });
    sig.Emit();
  }
  sig.Emit();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sig.ListenerCount(), 0u);
}

TEST(Signal, ListenerMayDisconnectAnotherThatHasNotRunYet) {
  Signal<> sig;
  int secondCalls = 0;
  Connection second;
  // first runs before second, so its Disconnect must take effect within this same Emit.
  auto first = sig.Connect([&] { second.Disconnect(); });
  second = sig.Connect([&] { ++secondCalls; });
  sig.Emit();
  EXPECT_EQ(secondCalls, 0);
}

TEST(Signal, ListenerAddedDuringEmitWaitsForTheNextOne) {
  Signal<> sig;
  int lateCalls = 0;
  Connection late;
  auto first = sig.Connect([&] {
    // The guard connects only once, so lateCalls counts just the second Emit.
    if (!late.Connected()) late = sig.Connect([&] { ++lateCalls; });
  });
  sig.Emit();
  EXPECT_EQ(lateCalls, 0);
  sig.Emit();
  EXPECT_EQ(lateCalls, 1);
}

TEST(Signal, OwnerMayBeDestroyedFromInsideAListener) {
  struct Owner {
    Signal<> sig;
    Connection c;
  };
  auto owner = std::make_unique<Owner>();
  int after = 0;
  // Resetting owner destroys the signal and this listener's own Connection while Emit is still
  // running.
  owner->c = owner->sig.Connect([&] { owner.reset(); });
  // later lives outside Owner, so it outlives the signal it was connected to.
  auto later = owner->sig.Connect([&] { ++after; });
  owner->sig.Emit();
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(after, 1);  // the emit finishes its round over the state it holds
  later.Disconnect();   // harmless after the signal is gone
}

}  // namespace
}  // namespace km36
