#pragma once
// The password database of a POSIX system, looked up by the real user id.

#include "platform/password_database.h"

namespace km36 {

class SystemPasswordDatabase final : public PasswordDatabase {
public:
  std::string UserHome() const override;
};

}  // namespace km36
