#include "serial/cComm.h"

#include <algorithm>
#include <cmath>

#include "serial/port_tables.h"

namespace km36 {
namespace {

// Nearest whole number, an exact half to the even one.
int32_t RoundToEven(double value) { return static_cast<int32_t>(std::nearbyint(value)); }

}  // namespace

cComm::cComm(SerialLibrary& library, const TickCounter& ticks) : library_(library), ticks_(ticks) {
  InitPortTables();
  SilenceTimeout = 100;
  ReadChunk = std::make_unique<std::array<uint8_t, kReadChunkSize>>();
  RecvBuffer = std::make_unique<std::array<uint8_t, kRecvBufferSize>>();
  ReadChunk->fill(0);
  RecvBuffer->fill(0);
  PortSettings = PortSettingsRecord{};
  RecvIdle = true;
}

cComm::~cComm() {
  if (oTimer != nullptr) oTimer->SetEnabled(false);
  pollConnection_.Disconnect();
  CloseComm();
}

void cComm::InitObject(Timer& oFrmTimer) {
  oFrmTimer.SetEnabled(false);
  oFrmTimer.SetInterval(kPollIntervalMs);
  oTimer = &oFrmTimer;
  pollConnection_ = oFrmTimer.Tick.Connect([this] { PollRecv(); });
}

int32_t cComm::GetComPortList(std::vector<int32_t>& outComPortList) {
  outComPortList.assign(kMaxPortNumber, 0);
  int32_t count = 0;
  for (int32_t port = 1; port <= kMaxPortNumber; ++port) {
    if (library_.sio_open(port) == sio::kOk) outComPortList[static_cast<std::size_t>(count++)] = port;
    library_.sio_close(port);
  }
  return count;
}

int32_t cComm::OpenComm(int32_t ComPort, int32_t Baudrate) {
  if (PortSettings.IsOpen) return kAlreadyOpen;
  PortSettings.PortNumber = ComPort;
  PortSettings.BaudCode = static_cast<int16_t>(GetBaudCode(Baudrate));
  if (PortSettings.BaudCode == -1) return kRateNotInTable;  // the poll is left as it is

  if (oTimer != nullptr) oTimer->SetEnabled(false);
  if (library_.sio_open(PortSettings.PortNumber) != sio::kOk) {
    library_.sio_close(PortSettings.PortNumber);
    return kOpenFailed;
  }
  if (!ApplyPortSettings()) {
    library_.sio_close(PortSettings.PortNumber);
    return kOpenFailed;
  }
  PortSettings.IsOpen = true;
  if (oTimer != nullptr) oTimer->SetEnabled(true);
  return kOpened;
}

bool cComm::ApplyPortSettings() {
  const int32_t port = PortSettings.PortNumber;
  const int32_t lineMode = PortSettings.ParityCode | PortSettings.DataBitsCode | PortSettings.StopBitsCode;
  const int32_t flowBits = (PortSettings.HardwareFlow == 1 ? (flowbits::kCts | flowbits::kRts) : 0) |
                           (PortSettings.SoftwareFlow == 1 ? (flowbits::kTxXonXoff | flowbits::kRxXonXoff) : 0);
  if (library_.sio_ioctl(port, PortSettings.BaudCode, lineMode) != sio::kOk) return false;
  if (library_.sio_flowctrl(port, flowBits) != sio::kOk) return false;
  if (library_.sio_DTR(port, PortSettings.DtrState) != sio::kOk) return false;
  // With hardware flow the library drives RTS itself.
  if (PortSettings.HardwareFlow == 0 && library_.sio_RTS(port, PortSettings.RtsState) != sio::kOk) return false;

  // Three times a byte's worth of milliseconds, at least 100 ms: 100 ms for
  // every rate of the table. A rate the library cannot tell counts as fast.
  const int32_t baud = library_.sio_getbaud(port);
  int32_t t = baud > 0 ? RoundToEven(1000.0 / baud) : 1;
  if (t < 1) t = 1;
  t *= 3;
  if (t < 100) t = 100;
  library_.sio_SetWriteTimeouts(port, t);
  return true;
}

void cComm::CloseComm() {
  library_.sio_close(PortSettings.PortNumber);
  PortSettings.IsOpen = false;
}

bool cComm::SendData(const Bytes& arrData) {
  const int32_t port = PortSettings.PortNumber;
  int32_t saved = 0;
  library_.sio_GetWriteTimeouts(port, &saved);
  // 512 ms for 1000 bit/s and above, longer for the slow rates.
  const int32_t baud = library_.sio_getbaud(port);
  double f = baud > 0 ? 1000.0 / baud : 1.0;
  if (f < 1) f = 1;
  library_.sio_SetWriteTimeouts(port, RoundToEven(f * 256 * 2));
  const auto count = static_cast<int32_t>(std::min<std::size_t>(arrData.size(), INT32_MAX));
  const int32_t written = library_.sio_write(port, arrData.data(), count);
  library_.sio_SetWriteTimeouts(port, saved);
  OnSend.Emit(arrData);
  // A frame longer than one write can take never goes out whole.
  return written == count && static_cast<std::size_t>(count) == arrData.size();
}

cComm::Bytes cComm::GetData() {
  int32_t n = collected_ - 1;
  if (n < 0) n = 0;
  Bytes result(RecvBuffer->begin(), RecvBuffer->begin() + n + 1);
  collected_ = 0;
  return result;
}

void cComm::DiscardInput() {
  collected_ = 0;
  RecvIdle = true;
}

void cComm::PollRecv() {
  const int32_t n = library_.sio_read(PortSettings.PortNumber, ReadChunk->data(), kReadChunkSize);
  LastReadCount = n;
  const uint32_t now = ticks_.GetTickCount();
  if (n > 0) {
    // Bytes beyond the buffer are dropped until the next GetData; the first
    // ones are kept and the line is still drained.
    const int32_t room = kRecvBufferSize - collected_;
    const int32_t kept = std::min(std::min(n, kReadChunkSize), room);
    std::copy_n(ReadChunk->begin(), kept, RecvBuffer->begin() + collected_);
    collected_ += kept;
    RecvIdle = false;
    LastRecvTick = static_cast<int32_t>(now);
  }
  // Unsigned difference: right across both wraps of the 32-bit counter.
  if (!RecvIdle && TicksBetween(static_cast<uint32_t>(LastRecvTick), now) > static_cast<uint32_t>(SilenceTimeout)) {
    RecvIdle = true;
    OnComm.Emit();
  }
}

}  // namespace km36
