// Qt Quick tests of the pairing page (qml/tst_pairing_page.qml), with a pairing step
// that records what it is given and can be told to fail or to wait.
#include "app/pairing_model.h"
#include "app/text_styles.h"
#include "app/theme_controller.h"
#include "support/memory_preferences.h"

#include <QClipboard>
#include <QCoroSignal>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest>

Q_IMPORT_QML_PLUGIN(DovrelPlugin)

namespace {

class FakePairer : public dovrel::Pairer {
    Q_OBJECT
    Q_PROPERTY(QString mode MEMBER mode)
    Q_PROPERTY(int calls MEMBER calls NOTIFY called)
    Q_PROPERTY(QString lastPayload MEMBER lastPayload NOTIFY called)

public:
    using Pairer::Pairer;

    /// "succeed", "fail", or "hold" (completes at release()).
    QString mode = QStringLiteral("succeed");
    int calls = 0;
    QString lastPayload;

    QCoro::Task<> pair(dovrel::PairingKey key) override {
        ++calls;
        lastPayload = key.toQrPayload();
        Q_EMIT called();
        if (mode == QStringLiteral("hold")) {
            co_await qCoro(this, &FakePairer::released);
        }
        if (mode == QStringLiteral("fail")) {
            throw std::runtime_error("secret service refused");
        }
    }

    Q_INVOKABLE void release() { Q_EMIT released(); }
    Q_INVOKABLE static QString clipboardText() { return QGuiApplication::clipboard()->text(); }
    Q_INVOKABLE static void setClipboardText(const QString &text) {
        QGuiApplication::clipboard()->setText(text);
    }
    Q_INVOKABLE static QString validPayload() {
        return dovrel::PairingKey::generate().toQrPayload();
    }

Q_SIGNALS:
    void called();
    void released();
};

/// The theme the settings page would set: light or dark, chosen by the test.
class TestThemes : public QObject {
    Q_OBJECT
    Q_PROPERTY(dovrel::ThemeController *controller READ controller CONSTANT)

public:
    using QObject::QObject;
    dovrel::ThemeController *controller() { return &_controller; }
    Q_INVOKABLE void choose(bool dark) {
        _controller.set(dark ? dovrel::ThemeController::Mode::Dark
                             : dovrel::ThemeController::Mode::Light);
    }

private:
    dovrel::ThemeController _controller{std::make_shared<dovrel::test::MemoryPreferences>()};
};

class Setup : public QObject {
    Q_OBJECT
public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine *engine) {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        dovrel::Ct::loadFonts();
        qmlRegisterType<FakePairer>("DovrelTest", 1, 0, "FakePairer");
        qmlRegisterType<TestThemes>("DovrelTest", 1, 0, "TestThemes");
    }
};

} // namespace

QUICK_TEST_MAIN_WITH_SETUP(tst_pairing_page, Setup)
#include "tst_pairing_page.moc"
