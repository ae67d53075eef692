#pragma once
// The console's one gateway to a serial port: opens port N at a rate of the
// rate table with 8 data bits, no parity, 1 stop bit, no flow control, DTR
// and RTS on; writes frames with a write time-out scaled to the rate; polls
// the port on a timer its owner lends it and reports a received frame once
// more than 100 ms of silence follow its last byte.
//
// Everything runs on the user-interface thread.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/signal.h"
#include "platform/timer.h"
#include "serial/serial_library.h"

namespace km36 {

class cComm {
public:
  using Bytes = std::vector<uint8_t>;

  static constexpr int32_t kReadChunkSize = 1024;
  static constexpr int32_t kRecvBufferSize = 20480;
  static constexpr int32_t kPollIntervalMs = 50;
  static constexpr int32_t kMaxPortNumber = 100;

  // OpenComm's status codes.
  enum OpenStatus : int32_t { kOpened = 0, kOpenFailed = 1, kAlreadyOpen = 2, kRateNotInTable = 3 };

  struct PortSettingsRecord {
    bool IsOpen = false;
    int32_t PortNumber = 1;
    int16_t BaudCode = 12;  // 9600 bits per second
    int16_t ParityCode = 0;
    int16_t DataBitsCode = 3;
    int16_t StopBitsCode = 0;
    int16_t HardwareFlow = 0;
    int16_t SoftwareFlow = 0;
    int16_t DtrState = 1;
    int16_t RtsState = 1;
  };

  cComm(SerialLibrary& library, const TickCounter& ticks);
  ~cComm();
  cComm(const cComm&) = delete;
  cComm& operator=(const cComm&) = delete;

  // Adopts the owner's timer as the receive poll: off, 50 ms. Each of its
  // ticks then runs PollRecv. The owner keeps the timer alive as long as this.
  void InitObject(Timer& oFrmTimer);

  // Tries ports 1 to 100 (each opened and closed again, this object's own
  // included); fills 100 entries, the numbers that opened first, ascending,
  // then zeros. Returns how many opened.
  int32_t GetComPortList(std::vector<int32_t>& outComPortList);

  int32_t OpenComm(int32_t ComPort, int32_t Baudrate);
  void CloseComm();

  // Passed to the library: auto-find's run starts (true) or ends (false).
  void RememberFreePorts(bool on) { library_.RememberFreePorts(on); }

  // Writes every byte with a write time-out scaled to the rate, then raises
  // OnSend, whatever the write did. True when the library took every byte;
  // false when it refused the write or took only part of it before its
  // time-out (a device that went away, say). Callers test PortOpen first.
  bool SendData(const Bytes& arrData);

  // The bytes collected since the last GetData, in arrival order; at least one
  // byte: with nothing collected, the byte at the buffer's start.
  Bytes GetData();

  // Forgets the bytes collected and a notice still pending, so that a new
  // exchange starts clean; the port and the poll are left as they are.
  void DiscardInput();

  int32_t DataLen() const { return collected_; }
  bool PortOpen() const { return PortSettings.IsOpen; }

  // One receive poll; the lent timer's ticks run it.
  void PollRecv();

  const PortSettingsRecord& Settings() const { return PortSettings; }
  bool IsRecvIdle() const { return RecvIdle; }

  Signal<> OnComm;
  Signal<const Bytes&> OnSend;

private:
  bool ApplyPortSettings();

  SerialLibrary& library_;
  const TickCounter& ticks_;

  std::unique_ptr<std::array<uint8_t, kReadChunkSize>> ReadChunk;
  int32_t LastRecvTick = 0;
  bool RecvIdle = true;
  int32_t SilenceTimeout = 100;
  std::unique_ptr<std::array<uint8_t, kRecvBufferSize>> RecvBuffer;
  int32_t collected_ = 0;
  PortSettingsRecord PortSettings;
  int32_t LastReadCount = 0;
  Timer* oTimer = nullptr;
  Connection pollConnection_;
};

}  // namespace km36
