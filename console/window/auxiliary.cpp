// Routines the console carries but never calls.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <langinfo.h>
#include <iconv.h>
#include <string_view>
#include <system_error>

#include "console/module1.h"
#include "console/window/frmMain.h"

namespace km36 {
namespace {

constexpr const char* kHomePage = "http://www.km36-console.example/";
constexpr const char* kBrowserPath = "C:\\Program Files\\Internet Explorer\\iexplore.exe";

// The text in the system's character set; characters it lacks become '?'.
// UTF-8 systems (and a failed conversion set-up) get the text as it is.
std::string ToSystemEncoding(const std::string& utf8) {
  const std::string_view codeset = nl_langinfo(CODESET);
  if (codeset == "UTF-8" || codeset == "utf8") return utf8;
  iconv_t cd = iconv_open((std::string(codeset) + "//TRANSLIT").c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
  std::string out;
  std::string in = utf8;
  char* inPtr = in.data();
  std::size_t inLeft = in.size();
  char buffer[4096];
  while (inLeft > 0) {
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    const std::size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    out.append(buffer, sizeof buffer - outLeft);
    if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
      // A character the set cannot hold: write '?' and skip its UTF-8 bytes.
      out.push_back('?');
      do {
        ++inPtr;
        --inLeft;
      } while (inLeft > 0 && (static_cast<unsigned char>(*inPtr) & 0xC0) == 0x80);
    }
  }
  iconv_close(cd);
  return out;
}

// "c:\dtat\ccc.txt" with the drive standing for the home folder.
std::filesystem::path MonitorFilePath() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / "dtat" / "ccc.txt";
}

}  // namespace

void frmMain::SaveMonitorToFile() {
  const auto path = MonitorFilePath();
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
  file << ToSystemEncoding(txtMonitor.Text());
  file.close();
  if (!file) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
}

bool frmMain::OpenHomePage() {
  if (platform_.desktop == nullptr) return false;
  if (std::filesystem::exists(kBrowserPath)) return platform_.desktop->StartProgram(kBrowserPath, kHomePage);
  return platform_.desktop->OpenAddress(kHomePage);
}

void frmMain::WaitReplyMs(int32_t delay, const int16_t& stop) {
  WaitPumping(platform_.pump, platform_.ticks, delay, stop, [this]() -> int16_t { return ReplyCrcOk ? -1 : 0; });
}

}  // namespace km36
