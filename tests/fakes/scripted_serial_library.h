/*
 * A hand-scripted SerialLibrary for tests: `existing` decides which ports open, `failAt` makes one
 * set-up call fail, and Deliver queues the bytes that reads return. Most calls are logged as their
 * name and numbers in `calls`. Written bytes pile up in `written`. Baud codes and write timeouts
 * are kept per port, so the matching getters answer with what was set.
 */
#pragma once
// A serial library whose ports, answers and failures a test sets by hand, and
// which records every call. Bytes handed to Deliver are there for the next
// sio_read at once; timing comes from when the test delivers them.

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "serial/port_tables.h"
#include "serial/serial_library.h"

namespace km36::test {

class ScriptedSerialLibrary : public SerialLibrary {
public:
  std::set<int32_t> existing;          // ports that open
  // Only sio_ioctl, sio_flowctrl, sio_DTR and sio_RTS compare against this, by exact name.
  // sio_ioctl fails with kBadArgument, the others with kSystemError.
  std::string failAt;                  // name of a set-up call that fails ("sio_ioctl", ...)
  std::vector<std::string> calls;      // "sio_open 3", in order
  std::vector<int32_t> timeoutsSet;    // every sio_SetWriteTimeouts value
  std::vector<uint8_t> written;
  int32_t getbaudOverride = 0;         // non-zero: what sio_getbaud answers

  void Deliver(const std::vector<uint8_t>& bytes) { incoming.insert(incoming.end(), bytes.begin(), bytes.end()); }
  std::size_t Queued() const { return incoming.size(); }
  bool IsOpen(int32_t port) const { return open.count(port) != 0; }
  // Counts log entries that start with `prefix`, since rfind at position 0 is a starts-with test:
  // "sio_open" matches both "sio_open 1" and "sio_open 3".
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  int32_t sio_open(int32_t port) override {
    Log("sio_open", port);
    // A port that is already open also answers kNoSuchPort, so a second open fails until
    // sio_close.
    if (!existing.count(port) || open.count(port)) return sio::kNoSuchPort;
    open.insert(port);
    return sio::kOk;
  }
  int32_t sio_close(int32_t port) override {
    Log("sio_close", port);
    open.erase(port);
    return sio::kOk;
  }
  int32_t sio_ioctl(int32_t port, int32_t baudCode, int32_t lineMode) override {
    Log("sio_ioctl", port, baudCode, lineMode);
    if (failAt == "sio_ioctl") return sio::kBadArgument;
    // The code is stored only when the call succeeds; sio_getbaud turns it into a number through
    // the baud text table.
    baudCodes[port] = baudCode;
    return sio::kOk;
  }
  int32_t sio_flowctrl(int32_t port, int32_t bits) override {
    Log("sio_flowctrl", port, bits);
    return failAt == "sio_flowctrl" ? sio::kSystemError : sio::kOk;
  }
  int32_t sio_DTR(int32_t port, int32_t state) override {
    Log("sio_DTR", port, state);
    return failAt == "sio_DTR" ? sio::kSystemError : sio::kOk;
  }
  int32_t sio_RTS(int32_t port, int32_t state) override {
    Log("sio_RTS", port, state);
    return failAt == "sio_RTS" ? sio::kSystemError : sio::kOk;
  }
  // Not logged. The queue is shared by all ports, so any open port drains whatever was delivered,
  // and returns 0 when nothing is queued.
  int32_t sio_read(int32_t port, uint8_t* buffer, int32_t length) override {
    if (!open.count(port)) return sio::kNoSuchPort;
    int32_t n = 0;
    while (n < length && !incoming.empty()) {
      buffer[n++] = incoming.front();
      incoming.pop_front();
    }
    return n;
  }
  int32_t sio_write(int32_t port, const uint8_t* buffer, int32_t length) override {
    // Logged before the open check, so refused writes still appear in `calls`.
    Log("sio_write", port, length);
    if (!open.count(port)) return sio::kNoSuchPort;
    written.insert(written.end(), buffer, buffer + length);
    return length;
  }
  int32_t sio_getbaud(int32_t port) override {
    if (getbaudOverride != 0) return getbaudOverride;
    auto it = baudCodes.find(port);
    return it == baudCodes.end() ? sio::kNoSuchPort : std::stoi(Global().BaudTextTable.at(it->second));
  }
  int32_t sio_GetWriteTimeouts(int32_t port, int32_t* totalMs) override {
    *totalMs = timeouts[port];
    return sio::kOk;
  }
  int32_t sio_SetWriteTimeouts(int32_t port, int32_t totalMs) override {
    timeouts[port] = totalMs;
    timeoutsSet.push_back(totalMs);
    return sio::kOk;
  }

private:
  template <typename... N>
  void Log(const char* name, N... numbers) {
    std::string line = name;
    ((line += " " + std::to_string(numbers)), ...);
    calls.push_back(line);
  }

  std::set<int32_t> open;
  std::deque<uint8_t> incoming;
  std::map<int32_t, int32_t> baudCodes;
  std::map<int32_t, int32_t> timeouts;
};

}  // namespace km36::test
