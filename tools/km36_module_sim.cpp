// The KM36 module simulator: serves a model of the module on a
// pseudo-terminal, so that the console can be tried without hardware.
//
//   km36-module-sim [--register] [--port N] [--rate R] [--address A]
//                   [--temps T1,T2,T3,T4]
//   km36-module-sim --clean-up
//
// Prints the device path on the first line of its output, and the new one on
// a line of its own whenever it moves to a fresh pseudo-terminal. With
// --register it also names the device as port COM<N> in the `Ports` section
// of the console's settings (N the lowest free number, or --port), through a
// link that stays the same from run to run, and removes entry and link again
// when it stops. While that section names a port, the console sees only the
// ports it names. Stops on Ctrl+C, SIGTERM or SIGHUP.
//
// A simulator killed outright cannot remove its entry, which would go on
// hiding the machine's own ports: every start, and --clean-up alone, removes
// the entries that killed runs left. It never touches an entry it did not
// write.

#include <QCoreApplication>

#include <fcntl.h>

#include <csignal>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "codec/frame_codec.h"
#include "console/window/frmMain.h"
#include "sim/km36_module.h"
#include "tools/pty_module_server.h"
#include "tools/sim_registration.h"
#include "ui/qt_settings.h"

namespace {

int g_stopWrite = -1;

void OnStopSignal(int) {
  const char byte = 1;
  const ssize_t n = ::write(g_stopWrite, &byte, 1);  // async-signal-safe
  (void)n;
}

struct Options {
  bool help = false;
  bool cleanUp = false;
  bool registerPort = false;
  std::optional<int32_t> port;
  int32_t rate = 9600;
  uint16_t address = 1;
  std::vector<int16_t> temps;  // tenths; empty: the model's own
};

void Usage(std::ostream& out) {
  out << "usage: km36-module-sim [--register] [--port N] [--rate R] [--address A] [--temps T1,T2,T3,T4]\n"
         "       km36-module-sim --clean-up\n"
         "  --register   name the device as a port in the console's settings until the simulator stops,\n"
         "               through a link that stays the same from run to run\n"
         "  --port N     the port number to take (1 to 100; default: the lowest free one)\n"
         "  --rate R     the module's own line rate (default 9600)\n"
         "  --address A  the module's station address (default 1)\n"
         "  --temps ...  the four channel temperatures in degrees, 'error' for a failed sensor\n"
         "  --clean-up   only remove the settings' entries that killed simulators left, and end\n"
         "  --help       this text\n";
}

std::optional<int16_t> Tenths(std::string_view text) {
  if (text == "error") return km36::sim::Km36Module::kChannelError;
  const auto value = km36::ParseDecimal(text);
  if (!value) return std::nullopt;
  const double tenths = km36::RoundHalfEven(*value * 10);
  if (tenths < -32768 || tenths > 32767) return std::nullopt;
  return static_cast<int16_t>(tenths);
}

std::optional<Options> Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto next = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      o.help = true;
    } else if (arg == "--clean-up") {
      o.cleanUp = true;
    } else if (arg == "--register") {
      o.registerPort = true;
    } else if (arg == "--port") {
      const auto v = next();
      const auto n = v ? km36::ParseWholeNumber(*v) : std::nullopt;
      if (!n || *n < km36::PortMap::kFirstPort || *n > km36::PortMap::kLastPort) return std::nullopt;
      o.port = *n;
    } else if (arg == "--rate") {
      const auto v = next();
      const auto n = v ? km36::ParseWholeNumber(*v) : std::nullopt;
      if (!n) return std::nullopt;
      o.rate = *n;
    } else if (arg == "--address") {
      const auto v = next();
      const auto n = v ? km36::ParseWholeNumber(*v) : std::nullopt;
      if (!n || *n < 0 || *n > 65535) return std::nullopt;
      o.address = static_cast<uint16_t>(*n);
    } else if (arg == "--temps") {
      const auto v = next();
      if (!v) return std::nullopt;
      std::stringstream list{std::string(*v)};
      std::string piece;
      while (std::getline(list, piece, ',')) {
        const auto t = Tenths(piece);
        if (!t) return std::nullopt;
        o.temps.push_back(*t);
      }
      if (o.temps.size() != 4) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

std::optional<uint16_t> BaudIndexOf(int32_t rate) {
  const auto& rates = km36::sim::Km36Module::kBaudIndexRates;
  for (std::size_t i = 0; i < rates.size(); ++i) {
    if (rates[i] == rate) return static_cast<uint16_t>(i);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // for the settings file's location
  const auto options = Parse(argc, argv);
  if (!options) {
    Usage(std::cerr);
    return 2;
  }
  if (options->help) {
    Usage(std::cout);
    return 0;
  }
  for (const auto& left : km36::tools::ForgetKilledRuns(km36::kAppName)) {
    std::cerr << "km36-module-sim: removed COM" << left.port << " = " << left.link << " from "
              << km36::ui::SettingsFilePath(km36::kAppName) << ", left by a simulator that was killed" << std::endl;
  }
  if (options->cleanUp) return 0;
  const auto baudIndex = BaudIndexOf(options->rate);
  if (!baudIndex) {
    std::cerr << "km36-module-sim: the module has no rate " << options->rate << "\n";
    return 2;
  }

  km36::sim::Km36Module::Config config;
  config.stationAddress = options->address;
  config.baudIndex = *baudIndex;
  km36::sim::Km36Module module(config);
  for (std::size_t i = 0; i < options->temps.size(); ++i) {
    module.SetTemperature(static_cast<int>(i) + 1, options->temps[i]);
  }

  km36::tools::PtyModuleServer server(module);
  std::string error;
  if (!server.Open(error)) {
    std::cerr << "km36-module-sim: " << error << "\n";
    return 1;
  }

  km36::tools::SimRegistration registration(km36::kAppName);
  if (options->registerPort && !registration.Register(options->port, server.Path(), error)) {
    std::cerr << "km36-module-sim: " << error << "\n";
    return 1;
  }
  server.OnRenewed([&](const std::string& path) {
    std::string why;
    if (!registration.Follow(path, why)) std::cerr << "km36-module-sim: " << why << "\n";
    std::cout << path << std::endl;
    std::cerr << "A console ended without letting go of the device: the module is now on " << path << std::endl;
  });

  int stopPipe[2];
  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  g_stopWrite = stopPipe[1];
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::cout << server.Path() << std::endl;
  std::cerr << "KM36 module simulator on " << server.Path();
  if (options->registerPort) {
    std::cerr << " as COM" << registration.Port() << " = " << registration.LinkPath().string() << " ("
              << km36::ui::SettingsFilePath(km36::kAppName) << ")";
  }
  std::cerr << ", " << options->rate << " bit/s, station " << options->address << ". Ctrl+C stops it." << std::endl;

  const bool ok = server.Serve(stopPipe[0]);
  if (!ok) std::cerr << "km36-module-sim: the pseudo-terminal failed\n";
  return ok ? 0 : 1;
}
