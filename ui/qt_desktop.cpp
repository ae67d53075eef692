#include "ui/qt_desktop.h"

#include <QDesktopServices>
#include <QRegularExpression>

namespace km36::ui {
namespace {

// "http://...", "mailto:...", "file:///...": a scheme and its colon. A host
// with a port ("localhost:8080") is no scheme, since the colon is followed by
// a digit.
bool HasScheme(const QString& text) {
  static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:(?![0-9])"));
  return scheme.match(text).hasMatch();
}

}  // namespace

QUrl AddressUrl(const std::string& address) {
  const QString text = QString::fromStdString(address).trimmed();
  if (text.isEmpty()) return {};
  if (text.startsWith(QLatin1Char('/'))) return QUrl::fromLocalFile(text);
  if (HasScheme(text)) return QUrl(text, QUrl::TolerantMode);
  return QUrl(QStringLiteral("http://") + text, QUrl::TolerantMode);
}

bool QtDesktop::OpenAddress(const std::string& address) {
  const QUrl url = AddressUrl(address);
  if (!url.isValid()) return false;
  return QDesktopServices::openUrl(url);
}

}  // namespace km36::ui
