#include "ui/online_help.h"

#include <QDesktopServices>
#include <QFile>
#include <QTemporaryDir>
#include <memory>
#include <utility>

// The resources sit in a static library; the linker keeps them only when something names them.
static void init_help_resources() {
    Q_INIT_RESOURCE(drovik);
}

namespace drovik::ui {
namespace {

UrlOpener& opener() {
    static UrlOpener current;
    return current;
}

}  // namespace

QUrl help_page_url() {
    // A browser cannot read the program's resources, so the page is copied out. The folder is
    // private (0700) and removed when the program ends.
    static std::unique_ptr<QTemporaryDir> folder;
    static QString page;
    if (!page.isEmpty() && QFile::exists(page)) {
        return QUrl::fromLocalFile(page);
    }
    init_help_resources();
    if (!folder) {
        folder = std::make_unique<QTemporaryDir>();
    }
    if (!folder->isValid()) {
        folder.reset();
        return {};
    }
    QString target = folder->filePath("index.html");
    QFile source(":/help/index.html");
    QFile out(target);
    if (!source.open(QIODevice::ReadOnly) ||
        !out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return {};
    }
    QByteArray content = source.readAll();
    if (out.write(content) != content.size()) {
        return {};
    }
    out.close();
    page = target;
    return QUrl::fromLocalFile(page);
}

bool open_online_help() {
    QUrl url = help_page_url();
    if (url.isEmpty()) {
        return false;
    }
    if (opener()) {
        return opener()(url);
    }
    return QDesktopServices::openUrl(url);
}

UrlOpener set_url_opener(UrlOpener next) {
    return std::exchange(opener(), std::move(next));
}

}  // namespace drovik::ui
