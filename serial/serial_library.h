#pragma once
// The serial library that the port class alone calls. Ports are numbers: N is
// the port named "COM" followed by N. Every argument and result is a signed
// 32-bit number; 0 is success and a negative result a failure.

#include <cstdint>

namespace km36 {

namespace sio {
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kNoSuchPort = -1;   // no device behind the number, or it is not open
inline constexpr int32_t kBusy = -2;         // held by another program or already open here
inline constexpr int32_t kBadArgument = -3;  // a code the library does not know
inline constexpr int32_t kSystemError = -4;  // the device refused or went away
}  // namespace sio

class SerialLibrary {
public:
  virtual ~SerialLibrary() = default;

  // Opens a port that exists and is free; it stays open until sio_close.
  virtual int32_t sio_open(int32_t port) = 0;
  // Closes the port; closing one that is not open does no harm.
  virtual int32_t sio_close(int32_t port) = 0;
  // Sets rate (code 0 to 19 of the rate table) and line mode together.
  virtual int32_t sio_ioctl(int32_t port, int32_t baudCode, int32_t lineMode) = 0;
  // Flow bits: 3 hardware (CTS and RTS), 12 software (XON/XOFF both ways).
  virtual int32_t sio_flowctrl(int32_t port, int32_t flowBits) = 0;
  // Modem lines, 1 on and 0 off.
  virtual int32_t sio_DTR(int32_t port, int32_t state) = 0;
  virtual int32_t sio_RTS(int32_t port, int32_t state) = 0;
  // Copies the bytes already received, at most `length`, and never waits.
  // Returns the count, or 0 or less for none (a port that is not open, or a
  // device that is gone).
  virtual int32_t sio_read(int32_t port, uint8_t* buffer, int32_t length) = 0;
  // Returns once all bytes are handed to the port or the write time-out in
  // force has passed; the result is the count written or a failure.
  virtual int32_t sio_write(int32_t port, const uint8_t* buffer, int32_t length) = 0;
  // The port's current rate in bits per second, or a failure.
  virtual int32_t sio_getbaud(int32_t port) = 0;
  // Total write time-out in milliseconds.
  virtual int32_t sio_GetWriteTimeouts(int32_t port, int32_t* totalMs) = 0;
  virtual int32_t sio_SetWriteTimeouts(int32_t port, int32_t totalMs) = 0;

  // Auto-find's run: on when it starts, off when it ends. While on, a device
  // that an open found free of other programs may count as free of them for
  // the run's later opens, which skip that costly look; every other check
  // still comes at every open. Turning it on starts with nothing known.
  // A library without such a look has nothing to remember.
  virtual void RememberFreePorts(bool on) { (void)on; }
};

}  // namespace km36
