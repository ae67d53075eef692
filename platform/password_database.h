#pragma once
// The system's record of its users: where the user running the console keeps
// their files when the environment does not say.

#include <string>

namespace km36 {

class PasswordDatabase {
public:
  virtual ~PasswordDatabase() = default;
  // The home folder in the entry of the user running the console; empty when
  // there is no entry or it names no folder.
  virtual std::string UserHome() const = 0;
};

}  // namespace km36
