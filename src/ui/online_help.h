#pragma once
// Online Help: the help page ships inside the program and opens in the desktop's browser.

#include <QUrl>
#include <functional>

namespace drovik::ui {

// Writes the built-in help page to a private temporary folder (once per run) and returns its
// file URL; an empty URL when it cannot be written.
QUrl help_page_url();

// Opens the help page with the opener (QDesktopServices::openUrl unless replaced). The result is
// the opener's.
bool open_online_help();

using UrlOpener = std::function<bool(const QUrl&)>;
// Replaces the opener (an empty one restores the default); returns the previous opener.
UrlOpener set_url_opener(UrlOpener opener);

}  // namespace drovik::ui
