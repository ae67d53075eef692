#pragma once
// Hands an address to the desktop's default handler. Nothing is passed
// through a shell.

#include <string>

namespace km36 {

class Desktop {
public:
  virtual ~Desktop() = default;
  // Opens the address with the desktop's default handler; false when it could not.
  virtual bool OpenAddress(const std::string& address) = 0;
};

}  // namespace km36
