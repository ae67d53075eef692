#pragma once
// The maker's details that the windows show: the main window's caption ends
// with the web address, and the splash window links to it.

#include <string>

namespace km36 {

inline constexpr const char* kMakerWebAddress = "www.example.com";

// "KM36 调试软件 " followed by the maker's web address.
inline std::string MainWindowCaption() { return std::string("KM36 调试软件 ") + kMakerWebAddress; }

}  // namespace km36
