#pragma once
// The main window's logic: its controls as models, the port panel, the saved
// settings, the monitor pane and the handlers the other files of this folder
// add. No toolkit here: the Qt view in ui/ binds widgets to these controls.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/frame_codec.h"
#include "console/window/controls.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/message_box.h"
#include "platform/password_database.h"
#include "platform/settings_store.h"
#include "platform/timer.h"
#include "serial/cComm.h"
#include "serial/serial_library.h"

namespace km36 {

class cAutoComm;

// What the window needs of the system.
struct WindowPlatform {
  SerialLibrary& serial;
  TickCounter& ticks;
  EventPump& pump;
  TimerFactory& timers;
  SettingsStore& settings;
  MessageBoxes& messages;
  Desktop* desktop = nullptr;  // web addresses and programs; none in most tests
  // The user's home folder when HOME names none; null: the system's own.
  const PasswordDatabase* passwords = nullptr;
};

inline constexpr const char* kAppName = "KM36";
inline constexpr const char* kSettingsSection = "Config";

// The rate entries of Combt and bt; a position in bt is the module's baud index.
inline constexpr std::array<const char*, 12> kRateEntries = {
    "300", "600", "1200", "2400", "4800", "9600", "19200", "38400", "43000", "56000", "57600", "115200"};
inline constexpr const char* kStepRateText = "300,600,1200,2400,4800,9600,19200,38400,56000,57600,115200";

// The kind of the last request, which tells how the next reply is decoded.
enum RequestKind : int32_t {
  Detecting = -1,
  NoDecode = 0,
  ReadCh1Temp = 2,
  ReadCh2Temp = 3,
  ReadCh3Temp = 4,
  ReadCh4Temp = 5,
  ReadAllTemps = 6,
  ReadStationAddress = 9,
  ReadBaudIndex = 10,
  ReadCh1Offset = 31,
  ReadCh2Offset = 32,
  ReadCh3Offset = 33,
  ReadCh4Offset = 34,
  ReadAllOffsets = 35,
};

// A value in tenths as the boxes show it: "25.3", "25", "-0.5", "0"; always a
// point, whatever the locale.
std::string TenthsText(float tenths);

class frmMain {
public:
  explicit frmMain(WindowPlatform platform);
  ~frmMain();
  frmMain(const frmMain&) = delete;
  frmMain& operator=(const frmMain&) = delete;

  // The window's Load and Unload events; each runs once.
  void Load();
  void Unload();
  bool Loaded() const { return loaded_; }

  // ---- port panel
  void SetButtonState();

  // Lets go of the current detector, if any; safe inside its own events.
  void ReleaseDetector();
  // A detection is under way: from the auto-find click until its end. While
  // it lasts the detector alone drives the port and Timer1; the panel, the
  // requests and the reply road keep their hands off both.
  bool DetectionRunning() const;

  // ---- monitor pane
  // Appends the text and a CR LF line break and moves the caret to the end.
  void AppendMonitor(std::string_view text);

  // ---- requests (requests.cpp)
  // The one exit of every request: appends the CRC-16 to the frame given as
  // hex text without it and writes it when the port is open; otherwise tells
  // the user and sends nothing. During a detection the port counts as closed:
  // it is the detector's. The monitor shows the frame as sent only when every
  // byte went out, and as failed otherwise.
  void SendCommand(std::string_view text);

  // ---- reply road (replies.cpp)
  // A received frame is complete: the reply is handled one Timer1 interval
  // later, unless a detection owns the port.
  void oComm_OnComm();
  void Timer1_Timer();
  // Nums := the two bytes read as a signed 16-bit number, high byte first.
  void byte_to_Integer(float& Nums, uint8_t a, uint8_t B);

  // ---- auto-find (auto_find.cpp): the click of Command1 and the detector's events
  void Command1_Click();
  void oAC_StartDetect(int32_t CurCommPort, int32_t CurBaudrate);
  void oAC_EndDetect(int32_t CurCommPort, int32_t CurBaudrate, bool isOK);
  void oAC_RecvData(FrameBytes& outData, bool& isContinue);
  void oAC_AllOK();

  // ---- stepped-rate search (dormant: nothing switches Timer2 on)
  void Timer2_Timer();

  // ---- auxiliary routines (nothing in the console calls them)
  // Writes the monitor text to dtat/ccc.txt under the home folder, which
  // stands for drive C: (HOME, or when it is unset or empty the folder of
  // the user's entry in the password database); the folder is not created.
  // Throws std::system_error when there is no home folder or the file
  // cannot be written.
  void SaveMonitorToFile();
  // Opens the home page with the desktop's default handler; false when it
  // could not.
  bool OpenHomePage();
  // Waits like DelayMs, returning early once a reply has passed its CRC
  // check while `stop` is set.
  void WaitReplyMs(int32_t delay, const int16_t& stop);

  // ---- controls
  DropDownList ComboPort;
  DropDownList Combt;
  Button cmdClosePort;
  Button cmdOpenPort;
  Button Command1;  // auto-find
  TextBox CH1, CH2, CH3, CH4;
  Button Command8, Command9, Command10, Command11, Command12;
  Button Command24;  // "Reset"
  TextBox just1{"0"}, just2{"0"}, just3{"0"}, just4{"0"};
  Button Command3, Command2, Command13, Command14, Command15, Command16, Command17, Command18;
  Button Command19, Command22;
  Button Command21, Command20;
  TextBox fhGPRSaddr{"1"};
  Button Command6, Command7;
  DropDownList bt;
  MonitorBox txtMonitor;
  Button Command23;  // "CLR"
  Button Command4;   // hidden "停止"
  Button Command5;   // hidden

  std::unique_ptr<Timer> timerPCComm;
  std::unique_ptr<Timer> Timer1;
  std::unique_ptr<Timer> Timer2;

  // ---- window members
  bool AllowMonitor = false;
  std::unique_ptr<cComm> oComm;
  std::shared_ptr<cAutoComm> oAC;
  int32_t PendingRequest = NoDecode;
  bool ReplyCrcOk = false;  // a reply has passed its CRC check since load
  FrameBytes ReplyFrame;     // the bytes the latest ParseReply took
  float ReplyValue = 0;      // the value byte_to_Integer decoded last
  int32_t DecodeScratch = 0;
  std::vector<int32_t> StepRateList;
  uint8_t RateStep = 0;

private:
  void WireAutoFind();
  void WireSteppedRateSearch();
  void WireRequests();   // requests.cpp: the read buttons
  void WireReplies();    // replies.cpp: Timer1's ticks
  void WireReplyRoad();  // replies.cpp: oComm's notices, once oComm exists
  void WireWrites();     // writes.cpp: the write buttons and "Reset"
  void ParseReply();
  void SendOffsetWrite(TextBox& box, const char* prefix);
  void OnWriteAllOffsetsClick();
  void OnWriteStationAddressClick();
  void OnWriteBaudIndexClick();
  void OnResetOffsetsClick();
  void ShowBadNumber(const TextBox& box);
  void OnOpenPortClick();
  void OnClosePortClick();
  void ApplyBaudRule();
  int32_t ReadSavedPosition(const char* key);

  WindowPlatform platform_;
  bool loaded_ = false;
  std::vector<Connection> connections_;
  std::vector<Connection> detectorConnections_;  // dropped with the detector
};

}  // namespace km36
