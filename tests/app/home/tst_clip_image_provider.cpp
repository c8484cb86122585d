// The pictures of image clips: thumbnails decoded 128 pixels wide and only once per
// listed clip, full pictures at their size, nothing for clips that are not listed.
#include "app/clip_image_provider.h"
#include "fake_clip_source.h"
#include "support/await.h"
#include "support/sealed_picture.h"

#include <QGuiApplication>
#include <QQuickImageResponse>
#include <QQuickTextureFactory>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <memory>

using namespace dovrel;

namespace {

QString idOf(const QString &source) {
    return source.mid(QStringLiteral("image://clip/").size());
}

/// Asks the provider for one picture and waits for the answer.
QImage request(ClipImageProvider &provider, const QString &source, QSize size = {}) {
    // The caller owns both the response and its texture factory, so each goes straight into a
    // unique_ptr.
    std::unique_ptr<QQuickImageResponse> response(
        provider.requestImageResponse(idOf(source), size));
    QSignalSpy finished(response.get(), &QQuickImageResponse::finished);
    // A timeout after 10 s and an error string both come back as a null QImage, so the tests check
    // isNull for "no picture".
    if (!finished.wait(10000)) {
        return {};
    }
    if (!response->errorString().isEmpty()) {
        return {};
    }
    std::unique_ptr<QQuickTextureFactory> factory(response->textureFactory());
    return factory ? factory->image() : QImage();
}

} // namespace

class TestClipImageProvider : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Thumbnails are 128 px wide and keep the aspect ratio: 2160 × 128 / 3840 = 72, and 2400 × 128
    // / 1080 ≈ 284.4, which becomes 284.
    void thumbnailsAreSmallAndDecodedOnce_data() {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QSize>("thumbnail");
        QTest::newRow("4K screenshot") << QSize(3840, 2160) << QSize(128, 72);
        QTest::newRow("portrait phone shot") << QSize(1080, 2400) << QSize(128, 284);
        // Never scaled up: a small picture keeps its size.
        QTest::newRow("smaller than a thumbnail") << QSize(64, 40) << QSize(64, 40);
    }
    void thumbnailsAreSmallAndDecodedOnce() {
        QFETCH(QSize, picture);
        QFETCH(QSize, thumbnail);
        ClipImageProvider provider;
        // The hash holds "/", "+" and "=", so the test also checks that such a hash survives the
        // trip through the source URL.
        const QString hash = QStringLiteral("ab/c+=");
        provider.setImages({{hash, test::solidPng(Qt::darkCyan, picture)}});
        const QString source = ClipImageProvider::thumbnailSource(hash);
        QCOMPARE(request(provider, source).size(), thumbnail);
        QCOMPARE(request(provider, source).size(), thumbnail);
        // Two requests for the thumbnail cost one decode: the second is served from what the first
        // decoded. The full source is then decoded at the original size.
        QCOMPARE(provider.thumbnailDecodes(), 1);
        QCOMPARE(request(provider, ClipImageProvider::fullSource(hash)).size(), picture);
    }

    // setImages replaces the whole set that is served, so emptying it turns the thumbnail into no
    // picture. pin serves one clip regardless of the list, and an id that is neither listed nor
    // pinned gives nothing.
    void onlyListedOrPinnedClipsAreServed() {
        ClipImageProvider provider;
        const QByteArray png = test::solidPng(Qt::red, {300, 200});
        provider.setImages({{QStringLiteral("a"), png}});
        QVERIFY(
            !request(provider, ClipImageProvider::thumbnailSource(QStringLiteral("a"))).isNull());
        provider.setImages({});
        QVERIFY(
            request(provider, ClipImageProvider::thumbnailSource(QStringLiteral("a"))).isNull());
        // An open preview keeps its picture after the clip has left the list.
        provider.pin(QStringLiteral("a"), png);
        QCOMPARE(request(provider, ClipImageProvider::fullSource(QStringLiteral("a"))).size(),
                 QSize(300, 200));
        QVERIFY(request(provider, ClipImageProvider::fullSource(QStringLiteral("b"))).isNull());
    }

    // The history keeps pictures sealed: each decode opens the clip on the provider's
    // pool. One that cannot be opened is shown as no picture.
    void sealedPicturesAreOpenedWhenDecoded_data() {
        QTest::addColumn<bool>("openable");
        QTest::newRow("sealed by the group") << true;
        QTest::newRow("sealed under another key") << false;
    }
    void sealedPicturesAreOpenedWhenDecoded() {
        QFETCH(bool, openable);
        const QByteArray png = test::solidPng(Qt::darkGreen, {1920, 1080});
        ClipImageProvider provider;
        provider.setImages({{QStringLiteral("s"), test::sealedPicture(png, openable)}});
        // The thumbnail and the full picture each open the clip, so an unopenable one warns once
        // per request, twice in all; both warnings must be expected before the requests are made.
        if (!openable) {
            QTest::ignoreMessage(QtWarningMsg, "ClipImageProvider: a picture could not be opened");
            QTest::ignoreMessage(QtWarningMsg, "ClipImageProvider: a picture could not be opened");
        }
        const QImage thumbnail =
            request(provider, ClipImageProvider::thumbnailSource(QStringLiteral("s")));
        const QImage full = request(provider, ClipImageProvider::fullSource(QStringLiteral("s")));
        QCOMPARE(thumbnail.isNull(), !openable);
        QCOMPARE(full.isNull(), !openable);
        if (openable) {
            QCOMPARE(thumbnail.size(), QSize(128, 72));
            QCOMPARE(full.size(), QSize(1920, 1080));
            QCOMPARE(full.pixelColor(960, 540), QColor(Qt::darkGreen));
        }
    }

    // Bytes that do not decode give a null picture, just as a missing clip does.
    void undecodableBytesGiveNoPicture() {
        ClipImageProvider provider;
        provider.setImages({{QStringLiteral("x"), QByteArray("not an image")}});
        QVERIFY(
            request(provider, ClipImageProvider::thumbnailSource(QStringLiteral("x"))).isNull());
    }
};

// QTEST_MAIN creates a QGuiApplication, which the image and texture classes used here require.
QTEST_MAIN(TestClipImageProvider)
#include "tst_clip_image_provider.moc"
