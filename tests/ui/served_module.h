#pragma once
// A module model served on a pseudo-terminal from a thread of its own, for
// the console's end-to-end tests. The model belongs to that thread from
// Start to Stop: the test reads or changes it only before or after.

#include <unistd.h>

#include <string>
#include <thread>

#include "sim/km36_module.h"
#include "tools/pty_module_server.h"

namespace km36::test {

class ServedModule {
public:
  explicit ServedModule(sim::Km36Module& module) : server_(module) {}
  ~ServedModule() { Stop(); }
  ServedModule(const ServedModule&) = delete;
  ServedModule& operator=(const ServedModule&) = delete;

  bool Start(std::string& error) {
    if (!server_.Open(error)) return false;
    if (::pipe(stop_) != 0) {
      error = "pipe";
      return false;
    }
    thread_ = std::thread([this] { server_.Serve(stop_[0]); });
    return true;
  }

  void Stop() {
    if (!thread_.joinable()) return;
    const char byte = 1;
    (void)!::write(stop_[1], &byte, 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  const std::string& Path() const { return server_.Path(); }

private:
  tools::PtyModuleServer server_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace km36::test
