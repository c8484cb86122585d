// Renders every screen of the application offscreen, in the light and the dark
// palette, with fixed fixture data, into PNG files for review:
//   render_screens [output directory]   (default: ./screens)
#include "render_screens.h"

#include "app/pairing_model.h"
#include "app/text_styles.h"
#include "app/theme_controller.h"
#include "core/state/preferences.h"
#include "support/memory_preferences.h"

#include <QCoroSignal>
#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QThread>
#include <QtQml/QQmlExtensionPlugin>
#include <algorithm>
#include <map>
#include <memory>

Q_IMPORT_QML_PLUGIN(DovrelPlugin)

using namespace dovrel;
using namespace dovrel::screens;

namespace {

/// Pairing that never finishes: the page stays busy.
class HoldingPairer final : public Pairer {
    Q_OBJECT
public:
    using Pairer::Pairer;
    QCoro::Task<> pair(PairingKey) override { co_await qCoro(this, &HoldingPairer::never); }
Q_SIGNALS:
    void never();
};

QList<Screen> pairingScreens() {
    const QByteArray key = fixtureKey.toUtf8();
    return {
        {QStringLiteral("progress"), {430, 560}, "ProgressPage { anchors.fill: parent }"},
        {QStringLiteral("pairing-empty"), {430, 760}, "PairingPage { anchors.fill: parent }"},
        {QStringLiteral("pairing-key"),
         {430, 1000},
         "PairingPage { anchors.fill: parent; Component.onCompleted: model.keyField = '" + key +
             "' }"},
        // A key pasted across two lines still reads as the key: the code to scan shows.
        {QStringLiteral("pairing-key-two-lines"),
         {430, 1000},
         "PairingPage { anchors.fill: parent; Component.onCompleted: model.keyField = '" +
             key.left(22) + "\\n" + key.mid(22) + "' }"},
        {QStringLiteral("pairing-invalid"),
         {430, 760},
         "PairingPage { anchors.fill: parent; Component.onCompleted: { model.keyField = "
         "'not a key'; model.pair() } }"},
        {QStringLiteral("pairing-busy"),
         {430, 1000},
         "PairingPage { anchors.fill: parent; pairer: holdingPairer; "
         "Component.onCompleted: Qt.callLater(() => { model.keyField = '" +
             key + "'; model.pair() }) }"},
        {QStringLiteral("home-starting"), {430, 560}, "HomePage { anchors.fill: parent }"},
    };
}
const ScreenGroupRegistration pairingRegistration{&pairingScreens};

QList<Screen> allScreens() {
    QList<Screen> all;
    for (const auto &group : screenGroups()) {
        all += group();
    }
    return all;
}

/// Whether an image item under the item is still loading its picture.
bool anyImageLoading(const QQuickItem *item) {
    // Image, AnimatedImage and the like share QQuickImageBase, whose header is private:
    // recognise it by name and read its status (2: Loading) as QML would.
    for (const QMetaObject *type = item->metaObject(); type; type = type->superClass()) {
        if (qstrcmp(type->className(), "QQuickImageBase") == 0) {
            if (item->property("status").toInt() == 2) {
                return true;
            }
            break;
        }
    }
    const QList<QQuickItem *> children = item->childItems();
    return std::any_of(children.begin(), children.end(),
                       [](const QQuickItem *child) { return anyImageLoading(child); });
}

bool render(const Screen &screen, ThemeController::Mode mode, const QDir &out) {
    auto prefs = std::make_shared<test::MemoryPreferences>();
    ThemeController theme(prefs);
    theme.set(mode);
    HoldingPairer pairer;
    QObject fixtureOwner;
    const QVariant fixture = screen.fixture ? screen.fixture(&fixtureOwner) : QVariant();

    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport QtQuick.Window\nimport Dovrel\n"
                      "Window {\n"
                      "  property ThemeController theme\n"
                      "  property Pairer holdingPairer\n"
                      "  property var fixture\n"
                      "  color: Ck.palette.background\n"
                      "  Binding { target: Ck; property: 'themeController'; value: theme }\n" +
                          screen.qml + "\n}",
                      QUrl(QStringLiteral("render_screens.qml")));
    std::unique_ptr<QObject> object(component.createWithInitialProperties(
        {{QStringLiteral("theme"), QVariant::fromValue(&theme)},
         {QStringLiteral("holdingPairer"), QVariant::fromValue(static_cast<Pairer *>(&pairer))},
         {QStringLiteral("fixture"), fixture}}));
    auto *window = qobject_cast<QQuickWindow *>(object.get());
    if (!window) {
        qWarning().noquote() << screen.name << component.errorString();
        return false;
    }
    window->resize(screen.size);
    window->show();
    // Deliver what is queued (Qt.callLater fixtures, layout passes); grabbing then
    // renders the scene as it stands.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
    }
    // Pictures decoded on worker threads (thumbnails, the image viewer) arrive a little
    // later; wait for them, within reason, so that the picture shows them.
    QDeadlineTimer patience(std::chrono::seconds(10));
    while (anyImageLoading(window->contentItem()) && !patience.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
    }
    const QImage image = window->grabWindow();
    const QString file = out.filePath(QStringLiteral("%1-%2.png")
                                          .arg(screen.name, mode == ThemeController::Mode::Dark
                                                                ? QStringLiteral("dark")
                                                                : QStringLiteral("light")));
    if (image.isNull() || !image.save(file)) {
        qWarning().noquote() << "could not write" << file;
        return false;
    }
    qInfo().noquote() << file;
    return true;
}

} // namespace

int main(int argc, char *argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    Ct::loadFonts();
    const QStringList args = QGuiApplication::arguments();
    const QDir out(args.size() > 1 ? args.at(1) : QStringLiteral("screens"));
    if (!QDir().mkpath(out.path())) {
        qWarning().noquote() << "cannot make" << out.path();
        return 1;
    }
    bool ok = true;
    for (const Screen &screen : allScreens()) {
        for (const auto mode : {ThemeController::Mode::Light, ThemeController::Mode::Dark}) {
            ok = render(screen, mode, out) && ok;
        }
    }
    return ok ? 0 : 1;
}

#include "render_screens.moc"
