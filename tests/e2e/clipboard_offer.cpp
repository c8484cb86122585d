// Another program on the desktop that copies something offered in several formats at
// once, as a file manager offers copied files (text/uri-list beside
// x-special/gnome-copied-files). xclip offers one format per copy.
//
//   clipboard_offer TYPE FILE [TYPE FILE ...]
//
// Each FILE's bytes are offered as TYPE. Prints "ready" once it owns the clipboard and
// keeps serving it until another program takes the clipboard (or five minutes pass).
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>
#include <cstdio>

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.isEmpty() || arguments.size() % 2 != 0) {
        std::fputs("usage: clipboard_offer TYPE FILE [TYPE FILE ...]\n", stderr);
        return 2;
    }
    auto *data = new QMimeData;
    for (qsizetype i = 0; i < arguments.size(); i += 2) {
        QFile file(arguments.at(i + 1));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(file.fileName()));
            return 2;
        }
        data->setData(arguments.at(i), file.readAll());
    }
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setMimeData(data);
    if (!clipboard->ownsClipboard()) {
        std::fputs("could not take the clipboard\n", stderr);
        return 1;
    }
    QObject::connect(clipboard, &QClipboard::changed, &app, [clipboard](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard && !clipboard->ownsClipboard()) {
            QCoreApplication::quit();
        }
    });
    QTimer::singleShot(5 * 60 * 1000, &app, &QCoreApplication::quit);
    std::puts("ready");
    std::fflush(stdout);
    return app.exec();
}
