// Routines the console carries but never calls.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <langinfo.h>
#include <iconv.h>
#include <optional>
#include <string_view>
#include <system_error>

#include "console/module1.h"
#include "console/window/frmMain.h"
#include "platform/posix/system_password_database.h"

namespace km36 {
namespace {

constexpr const char* kHomePage = "http://www.km36-console.example/";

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

// "c:\dtat\ccc.txt" with the drive standing for the user's home folder:
// HOME when it names one, or else the folder of the user's entry in the
// password database. A relative folder names none, in either place, since
// the file would land wherever the console happens to run. Nothing when
// neither names one.
std::optional<std::filesystem::path> MonitorFilePath(const PasswordDatabase& passwords) {
  const char* home = std::getenv("HOME");
  std::filesystem::path folder;
  if (home != nullptr && std::filesystem::path(home).is_absolute()) {
    folder = home;
  } else {
    folder = passwords.UserHome();
    if (!folder.is_absolute()) return std::nullopt;
  }
  return folder / "dtat" / "ccc.txt";
}

}  // namespace

void frmMain::SaveMonitorToFile() {
  const SystemPasswordDatabase system;
  const auto where = MonitorFilePath(platform_.passwords != nullptr ? *platform_.passwords : system);
  if (!where) throw std::system_error(ENOENT, std::generic_category(), "no home folder for dtat/ccc.txt");
  const std::filesystem::path& path = *where;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
  file << ToSystemEncoding(txtMonitor.Text());
  file.close();
  if (!file) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
}

// No browser is started by a path of its own: this system has no fixed
// place for one, and a path that is not absolute would run whatever file of
// that name lies in the current folder. The desktop's default handler takes
// the address.
bool frmMain::OpenHomePage() {
  if (platform_.desktop == nullptr) return false;
  return platform_.desktop->OpenAddress(kHomePage);
}

void frmMain::WaitReplyMs(int32_t delay, const int16_t& stop) {
  WaitPumping(platform_.pump, platform_.ticks, delay, stop, [this]() -> int16_t { return ReplyCrcOk ? -1 : 0; });
}

}  // namespace km36
