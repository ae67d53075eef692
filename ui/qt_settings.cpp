/*
 * Reads and writes per-user INI settings through QSettings, opening a new QSettings scoped to one
 * group on every call, so no state is kept between calls. GetSetting and SaveSetting serve the
 * general store. The port functions read, add and remove COM<N> keys of the Ports section, and
 * BuildPortSource prefers those pairs over the system's devices. Each write is synced at once.
 */
#include "ui/qt_settings.h"

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <charconv>
#include <string_view>

namespace km36::ui {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// One section of the application's settings file.
class Section {
public:
  // The organization and application names are both the app name, which yields <app>/<app>.ini;
  // the group is begun so that every key after it is relative to the section.
  Section(const std::string& app, const char* section)
      : settings_(QSettings::IniFormat, QSettings::UserScope, Q(app), Q(app)) {
    settings_.beginGroup(QString::fromUtf8(section));
  }
  QSettings* operator->() { return &settings_; }

private:
  QSettings settings_;
};

// "COM12" -> 12; nothing else is a port key.
std::optional<int32_t> PortOfKey(const QString& key) {
  const std::string text = key.toStdString();
  if (text.size() <= 3 || text.compare(0, 3, "COM") != 0) return std::nullopt;
  int32_t n = 0;
  const char* end = text.data() + text.size();
  // from_chars must consume all the rest: "COM12" gives 12, while "COM12x" stops short of the end
  // and is rejected.
  const auto [stop, ec] = std::from_chars(text.data() + 3, end, n);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return n;
}

// A path with a comma reads back from INI as a list; put it together again.
std::string PathOf(const QVariant& value) {
  // A list of two texts is joined back with the comma between them.
  if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(QChar(',')).toStdString();
  return value.toString().toStdString();
}

}  // namespace

std::string QtSettingsStore::GetSetting(const std::string& app, const std::string& section, const std::string& key,
                                        const std::string& fallback) {
  Section s(app, section.c_str());
  // A missing key gives the fallback, but a present value that is not a string gives empty, not
  // the fallback.
  if (!s->contains(Q(key))) return fallback;
  const QVariant value = s->value(Q(key));
  if (value.typeId() != QMetaType::QString) return {};
  return value.toString().toStdString();
}

void QtSettingsStore::SaveSetting(const std::string& app, const std::string& section, const std::string& key,
                                  const std::string& value) {
  Section s(app, section.c_str());
  s->setValue(Q(key), Q(value));
  s->sync();
}

std::string SettingsFilePath(const std::string& app) {
  const QSettings s(QSettings::IniFormat, QSettings::UserScope, Q(app), Q(app));
  return s.fileName().toStdString();
}

std::vector<PortMap::Pair> ReadPortsSection(const std::string& app) {
  Section s(app, kPortsSection);
  std::vector<PortMap::Pair> pairs;
  for (const QString& key : s->childKeys()) {
    if (const auto port = PortOfKey(key)) pairs.emplace_back(*port, PathOf(s->value(key)));
  }
  return pairs;
}

PortSource BuildPortSource(const std::string& app) {
  PortMap fromSettings = PortMap::FromList(ReadPortsSection(app));
  // The system's devices serve only when the section yields no port at all.
  if (!fromSettings.Entries().empty()) return fromSettings;
  return PortSource(SystemPorts());
}

void AddPortEntry(const std::string& app, int32_t port, const std::string& path) {
  Section s(app, kPortsSection);
  s->setValue(QString("COM%1").arg(port), Q(path));
  s->sync();
}

void RemovePortEntry(const std::string& app, int32_t port, const std::string& path) {
  Section s(app, kPortsSection);
  const QString key = QString("COM%1").arg(port);
  // A key whose path was changed since is kept.
  if (!s->contains(key) || PathOf(s->value(key)) != path) return;
  s->remove(key);
  s->sync();
}

}  // namespace km36::ui
