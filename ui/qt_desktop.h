#pragma once
// The desktop over Qt: web addresses go to the desktop's default handler. No
// shell command line is ever built, so nothing in an address is interpreted.

#include <QUrl>

#include <string>

#include "platform/desktop.h"

namespace km36::ui {

// The address as a URL for the desktop: one without a scheme, as the maker's
// address is written ("www.example.com"), is a web address and gets
// "http://" in front; an absolute path is a local file. Empty for an empty
// address.
QUrl AddressUrl(const std::string& address);

class QtDesktop final : public Desktop {
public:
  bool OpenAddress(const std::string& address) override;
};

}  // namespace km36::ui
