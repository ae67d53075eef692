#pragma once
// Hands an address or a program to the desktop: the default handler for a web
// address, or a program started by its path with one argument. Nothing is
// passed through a shell.

#include <string>

namespace km36 {

class Desktop {
public:
  virtual ~Desktop() = default;
  // Opens the address with the desktop's default handler; false when it could not.
  virtual bool OpenAddress(const std::string& address) = 0;
  // Starts the program with the one argument; false when it could not be started.
  virtual bool StartProgram(const std::string& path, const std::string& argument) = 0;
};

}  // namespace km36
