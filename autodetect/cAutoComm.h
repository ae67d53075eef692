#pragma once
// Finds the serial port and the line rate at which a KM36 module answers.
// A run tries ports 1 to 16 and, on each, the rates of a fixed list: each
// trial closes the port, reopens it at that port and rate, sends the probe and
// waits for the port object's notice of a received frame or for a time-out
// scaled to the rate. Every trial, the reception and the end of the run are
// reported through four events. The detector never judges the bytes: whatever
// the port collected during a trial's wait counts as its reception.
//
// Everything runs on the user-interface thread, in the ticks of a timer that
// the owner lends and in the handler of the port object's notice.
//
// From the start of a run to its end (or its release) the port object's
// library remembers the ports it found free of other programs, so that the
// costly look through other processes comes once a port, not once a trial.
//
// Lifetime: the owner keeps the port object and the timer alive while the
// detector holds them, and holds the detector in a std::shared_ptr. To drop
// it, the owner calls Release() and then lets go of its pointer; both may
// happen inside one of the detector's own events or inside one of its event
// pumps: the detector keeps itself alive until its tick has returned and
// touches neither the port nor the timer after the release.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/frame_codec.h"
#include "platform/clock.h"
#include "platform/signal.h"
#include "platform/timer.h"
#include "serial/cComm.h"

namespace km36 {

class cAutoComm : public std::enable_shared_from_this<cAutoComm> {
public:
  enum DetectStates : int32_t { Idle = 0, NextTrial = 1, AwaitReply = 2, ReplyReady = 3 };

  static constexpr int32_t kLastPort = 16;
  static constexpr int32_t kStepMs = 10;           // from the end of one trial to the next
  static constexpr int32_t kStartDelayMs = 300;    // from StartAutoDetect to the first trial
  static constexpr int32_t kHandOutDelayMs = 300;  // from a notice to the hand-out of its bytes
  static constexpr int32_t kMinWaitMs = 100;
  // Length of the module's answer to the probe (five registers), which the
  // reply wait must leave room for.
  static constexpr int32_t kReplyAllowanceBytes = 15;
  static constexpr int32_t kTurnaroundAllowanceMs = 100;

  // The pump lets pending window events run twice in each trial.
  explicit cAutoComm(EventPump& pump);
  ~cAutoComm();
  cAutoComm(const cAutoComm&) = delete;
  cAutoComm& operator=(const cAutoComm&) = delete;

  // Prepares a run: closes the port, switches the timer off with a 300 ms
  // interval, adopts both (their events now reach this detector) and keeps its
  // own copy of the probe.
  void InitComm(cComm& oFrmComm, Timer& oFrmTimer, const FrameBytes& arrSendBuff);

  // Starts a run; the first trial comes one timer interval later (300 ms after
  // InitComm). InitComm must come first.
  void StartAutoDetect();

  // Stops hearing the port object and the timer for good. Neither closes the
  // port nor switches the timer: the owner gets both back as they stand.
  void Release();

  // True from StartAutoDetect until the run ends (AllOK) or the detector is
  // released: while it holds, the port object and the timer are the run's.
  bool Running() const { return running_; }

  // The frame codec under this class's names; the same operations as the
  // console's codec.
  static bool CheckCRC(std::span<const uint8_t> Data, int16_t Nums);
  static void GetCRC(std::span<const uint8_t> Data, int16_t Nums, uint8_t& crcL, uint8_t& crcH);
  static std::string GetHEXString(std::span<const uint8_t> bData);
  static std::optional<FrameBytes> GetByteArrForHexString(std::string_view inHexString,
                                                          std::string_view Delimiter);

  // Port number of the current trial: 0 before the first, 17 once a run has
  // gone past port 16.
  int32_t ComPort() const { return CurrentPort; }
  // Rate of the current trial; 0 while there is none (before the first trial
  // and after a run that went past port 16).
  int32_t Baudrate() const;

  // One tick of the lent timer; the timer's ticks run it.
  void DetectTick();

  // Raised in this order within a tick; each handler runs to its end before
  // the detector goes on.
  Signal<FrameBytes&, bool&> RecvData;           // the bytes; set the flag to go on scanning
  Signal<int32_t, int32_t> StartDetect;          // port, rate
  Signal<int32_t, int32_t, bool> EndDetect;      // port, rate, true after a reception
  Signal<> AllOK;                                // the run is over

private:
  static std::optional<std::vector<int32_t>> ParseLongList(std::string_view text);
  static int32_t ReplyWaitMs(std::size_t probeBytes, int32_t rate);
  static int32_t ReplyNeedsMs(std::size_t probeBytes, int32_t rate);

  void oComm_OnComm();
  void oComm_OnSend(const cComm::Bytes& SendBytes);

  void TickNextTrial(uint32_t hold);
  void TickAwaitReply();
  void TickReplyReady(uint32_t hold);
  void RestartTimer(int32_t intervalMs);
  // The run is over (or let go): the port object's library forgets the
  // ports it found free in it.
  void EndRun();
  // True once Release (or a fresh InitComm) has come since the tick began.
  bool LetGo(uint32_t hold) const { return hold_ != hold; }

  EventPump& pump_;

  int32_t DetectState = Idle;
  std::vector<int32_t> BaudrateList;
  int32_t CurrentPort = 0;
  int32_t BaudrateIndex = 0;
  FrameBytes SendBuff;
  FrameBytes ReplyBuff;
  bool ContinueFlag = false;
  cComm* oComm = nullptr;
  Timer* oTimer = nullptr;

  // True from the moment a trial's probe is out until its reception is handed
  // out or its wait ends; notices outside that span are not this run's.
  bool notices_ = false;
  bool running_ = false;
  bool inTick_ = false;
  // Counts InitComm and Release calls, so a tick can tell that it was let go.
  uint32_t hold_ = 0;

  Connection onCommConnection_;
  Connection onSendConnection_;
  Connection tickConnection_;
};

}  // namespace km36
