/*
 * Tests ImageClipboard without a real clipboard, using FakeClipboard and fixture pictures of
 * 48x32. The tests cover the FNV-1a hash, recognising formats by their leading bytes, labelling
 * images for relay, PNG conversion by the awaited native converter and the synchronous portable
 * one, and pixel fingerprints. They also cover which format read() prefers and what write() puts
 * on the clipboard. Awaited calls go through test::await, and results are compared by decoded
 * pixels where the encoding may differ.
 */
#include "fake_clipboard.h"
#include "platform/image_clipboard.h"
#include "support/await.h"
#include "support/images.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QMimeData>
#include <QRegularExpression>
#include <QTest>

namespace dovrel {

namespace {

using dovrel::test::fixture;

// Each int is cast to char, so values above 0x7F can be written as single bytes.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (const int v : values) {
        out.append(static_cast<char>(v));
    }
    return out;
}

// The leading bytes every PNG starts with; converter output is checked against them.
const QByteArray kPngSignature = bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});

/// Mean absolute difference per channel between two images of the same size, or -1
/// when the sizes differ.
double meanDifference(const QImage &a, const QImage &b) {
    // Sizes that differ return -1, which the callers' range check treats as a failure.
    if (a.size() != b.size()) {
        return -1;
    }
    // Converting both images to RGB32 drops alpha, so only colour is compared.
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    double total = 0;
    for (int row = 0; row < x.height(); ++row) {
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row);
            const QRgb q = y.pixel(col, row);
            total += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
                     std::abs(qBlue(p) - qBlue(q));
        }
    }
    // The sum is divided by pixels times three channels. For example, one channel off by 30 on a
    // single pixel of 48x32 gives 30 / 4608, about 0.0065.
    return total / (x.width() * x.height() * 3);
}

// The decoded PNG fixture serves as the baseline picture for every comparison.
QImage reference() {
    return QImage::fromData(fixture(QStringLiteral("picture_48x32.png")), "PNG");
}

/// Formats and their deliveries, in the order an item lists them.
using Offer = QList<std::pair<QString, QByteArray>>;

// Each pair is set on the item in the order given.
std::unique_ptr<QMimeData> itemWith(const Offer &formats) {
    auto item = std::make_unique<QMimeData>();
    for (const auto &[format, data] : formats) {
        item->setData(format, data);
    }
    return item;
}

} // namespace

class TstImageClipboard : public QObject {
    Q_OBJECT

private slots:
    void fnv1a_data() {
        QTest::addColumn<QByteArray>("input");
        // quint32 matches the hash's width, so QFETCH compares exact unsigned values.
        QTest::addColumn<quint32>("expected");
        // Published FNV-1a 32-bit vectors.
        QTest::newRow("empty") << QByteArray() << 2166136261u;
        QTest::newRow("a") << QByteArray("a") << 0xE40C292Cu;
        QTest::newRow("abc") << QByteArray("abc") << 440920331u;
        QTest::newRow("foobar") << QByteArray("foobar") << 0xBF9CF968u;
        // Bytes above 0x7F must not be sign-extended.
        QTest::newRow("high bytes") << bytes({0xFF, 0x80}) << 0xEE1EEA4Au;
    }
    void fnv1a() {
        QFETCH(QByteArray, input);
        QFETCH(quint32, expected);
        // The hash is a static member, so it is called with no clipboard at all.
        QCOMPARE(ImageClipboard::_fnv1a(input), expected);
    }

    void recognisesFormatsByLeadingBytes_data() {
        QTest::addColumn<QByteArray>("input");
        // imageFormatFor must see a full signature: three PNG bytes are not enough, while two JPEG
        // bytes are. A RIFF container counts only when it reaches 12 bytes with WEBP. _sniffMime
        // falls back to image/png for WebP, TIFF and anything unknown.
        QTest::addColumn<int>("format"); // -1 for none
        QTest::addColumn<QString>("sniffed");
        const QString png = QStringLiteral("image/png");
        // clang-format off
        QTest::newRow("3 bytes of PNG") << bytes({0x89, 0x50, 0x4E}) << -1 << png;
        QTest::newRow("PNG") << fixture(QStringLiteral("picture_48x32.png")) << int(ImageFormat::Png) << png;
        QTest::newRow("JPEG") << fixture(QStringLiteral("picture_48x32.jpg")) << int(ImageFormat::Jpeg) << QStringLiteral("image/jpeg");
        QTest::newRow("GIF") << fixture(QStringLiteral("picture_48x32.gif")) << int(ImageFormat::Gif) << QStringLiteral("image/gif");
        QTest::newRow("BMP") << fixture(QStringLiteral("picture_48x32.bmp")) << int(ImageFormat::Bmp) << QStringLiteral("image/bmp");
        QTest::newRow("WebP") << fixture(QStringLiteral("picture_48x32.webp")) << int(ImageFormat::WebP) << png;
        QTest::newRow("TIFF") << fixture(QStringLiteral("picture_48x32.tiff")) << -1 << png;
        QTest::newRow("only two leading bytes") << bytes({0xFF, 0xD8, 0, 0}) << int(ImageFormat::Jpeg) << QStringLiteral("image/jpeg");
        QTest::newRow("RIFF, 11 bytes") << QByteArray("RIFF\0\0\0\0WEB", 11) << -1 << png;
        QTest::newRow("RIFF WEBP, 12 bytes") << QByteArray("RIFFabcdWEBP", 12) << int(ImageFormat::WebP) << png;
        QTest::newRow("RIFF WAVE") << QByteArray("RIFFabcdWAVE", 12) << -1 << png;
        QTest::newRow("text") << QByteArray("hello there") << -1 << png;
        QTest::newRow("empty") << QByteArray() << -1 << png;
        // clang-format on
    }
    void recognisesFormatsByLeadingBytes() {
        QFETCH(QByteArray, input);
        QFETCH(int, format);
        QFETCH(QString, sniffed);
        const std::optional<ImageFormat> found = ImageClipboard::imageFormatFor(input);
        // The enum is compared as an int so that -1 can stand for no format.
        QCOMPARE(found ? int(*found) : -1, format);
        QCOMPARE(ImageClipboard::_sniffMime(input), sniffed);
    }

    // The bytes always pass through unchanged. A given type is used as it is; without one, the
    // sniffed type is used, which labels WebP as image/png.
    void prepareForRelayKeepsBytesAndLabelsThem() {
        const QByteArray webp = fixture(QStringLiteral("picture_48x32.webp"));
        RelayImage sniffed = ImageClipboard::prepareForRelay(webp, std::nullopt);
        QCOMPARE(sniffed.bytes, webp);
        QCOMPARE(sniffed.mime, QStringLiteral("image/png"));

        RelayImage given = ImageClipboard::prepareForRelay(webp, QStringLiteral("image/webp"));
        QCOMPARE(given.bytes, webp);
        QCOMPARE(given.mime, QStringLiteral("image/webp"));

        const QByteArray jpeg = fixture(QStringLiteral("picture_48x32.jpg"));
        QCOMPARE(ImageClipboard::prepareForRelay(jpeg, std::nullopt).mime,
                 QStringLiteral("image/jpeg"));
    }

    // Every format of the table is read by both converters, and the PNG they make shows
    // the same picture.
    void convertsEveryFormatToPng_data() {
        // Lossless sources must match exactly, while GIF and JPEG may differ by up to 10 on
        // average per channel on a 0 to 255 scale.
        QTest::addColumn<QString>("file");
        QTest::addColumn<double>("tolerance");
        QTest::newRow("PNG") << QStringLiteral("picture_48x32.png") << 0.0;
        QTest::newRow("BMP") << QStringLiteral("picture_48x32.bmp") << 0.0;
        QTest::newRow("TIFF") << QStringLiteral("picture_48x32.tiff") << 0.0;
        QTest::newRow("WebP") << QStringLiteral("picture_48x32.webp") << 0.0;
        QTest::newRow("GIF") << QStringLiteral("picture_48x32.gif") << 10.0;
        QTest::newRow("JPEG") << QStringLiteral("picture_48x32.jpg") << 10.0;
    }
    void convertsEveryFormatToPng() {
        QFETCH(QString, file);
        QFETCH(double, tolerance);
        const QByteArray input = fixture(file);

        // The native converter is awaited, the portable one returns directly; each is checked on
        // its own against the reference.
        const std::optional<QByteArray> native = test::await(ImageClipboard::_toPngNative(input));
        QVERIFY(native.has_value());
        QVERIFY(native->startsWith(kPngSignature));
        const double nativeDiff = meanDifference(QImage::fromData(*native, "PNG"), reference());
        // A size mismatch gives -1 and fails the lower bound, and the message prints the measured
        // difference.
        QVERIFY2(nativeDiff >= 0 && nativeDiff <= tolerance,
                 qPrintable(QString::number(nativeDiff)));

        const std::optional<QByteArray> portable = ImageClipboard::_toPngPortable(input);
        QVERIFY(portable.has_value());
        QVERIFY(portable->startsWith(kPngSignature));
        const double portableDiff = meanDifference(QImage::fromData(*portable, "PNG"), reference());
        QVERIFY2(portableDiff >= 0 && portableDiff <= tolerance,
                 qPrintable(QString::number(portableDiff)));

        const std::optional<QByteArray> png = test::await(ImageClipboard::encodeToPng(input));
        QVERIFY(png.has_value());
        QCOMPARE(QImage::fromData(*png, "PNG").size(), QSize(48, 32));
    }

    void convertersRejectWhatTheyCannotRead_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("just some clipboard text, not an image");
        QTest::newRow("JPEG header only") << bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10});
        // ImageMagick would run these scripted formats if it were left to guess.
        QTest::newRow("MVG") << QByteArray("push graphic-context\nviewbox 0 0 10 10\n");
        QTest::newRow("SVG") << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" "
                                           "width=\"4\" height=\"4\"/>");
    }
    void convertersRejectWhatTheyCannotRead() {
        QFETCH(QByteArray, input);
        QCOMPARE(ImageClipboard::_toPngPortable(input), std::nullopt);
        // SVG is checked only against the portable converter and skipped for the other two.
        if (!input.startsWith("<svg")) { // Qt's SVG plugin may legitimately read it.
            QCOMPARE(test::await(ImageClipboard::_toPngNative(input)), std::nullopt);
            QCOMPARE(test::await(ImageClipboard::encodeToPng(input)), std::nullopt);
        }
    }

    void encodeToPngPassesPngThroughUnchecked() {
        // Three PNG-like bytes come back unchanged, although the format check above does not
        // recognise them.
        const QByteArray stub = bytes({0x89, 0x50, 0x4E});
        QCOMPARE(test::await(ImageClipboard::encodeToPng(stub)), stub);
        const QByteArray png = fixture(QStringLiteral("picture_48x32.png"));
        QCOMPARE(test::await(ImageClipboard::encodeToPng(png)), png);
    }

    void fingerprintHashesDecodedPixels() {
        // The expected form is width x height, a colon, then a decimal hash with no leading zeros
        // that fits in 32 bits.
        const std::optional<QString> png =
            test::await(ImageClipboard::fingerprint(fixture(QStringLiteral("picture_48x32.png"))));
        QVERIFY(png.has_value());
        QVERIFY2(
            QRegularExpression(QStringLiteral("^48x32:(0|[1-9][0-9]*)$")).match(*png).hasMatch(),
            qPrintable(*png));
        // section(':', 1) takes the part after the colon.
        QVERIFY(png->section(QLatin1Char(':'), 1).toULongLong() <= 0xFFFFFFFFull);

        // The same opaque pixels stored another way give the same fingerprint.
        const std::optional<QString> bmp =
            test::await(ImageClipboard::fingerprint(fixture(QStringLiteral("picture_48x32.bmp"))));
        // BMP and PNG of the same picture give equal fingerprints because the decoded pixels are
        // hashed, not the encoded bytes.
        QCOMPARE(bmp, png);
        // It is stable from call to call.
        QCOMPARE(
            test::await(ImageClipboard::fingerprint(fixture(QStringLiteral("picture_48x32.png")))),
            png);

        // Other pixels, same size: another hash.
        QImage flipped = reference().mirrored(true, false);
        // The reference is mirrored left to right and encoded to PNG in memory, giving the same
        // size but different pixels.
        QByteArray flippedPng;
        QBuffer buffer(&flippedPng);
        buffer.open(QIODevice::WriteOnly);
        flipped.save(&buffer, "PNG");
        const std::optional<QString> other = test::await(ImageClipboard::fingerprint(flippedPng));
        QVERIFY(other.has_value());
        QVERIFY(other->startsWith(QStringLiteral("48x32:")));
        QVERIFY(*other != *png);
    }

    // The prefix must be the full 3000x2000, which shows the size is taken as stored.
    void fingerprintTakesTheStoredSize() {
        QImage large(3000, 2000, QImage::Format_RGB32);
        large.fill(QColor(30, 120, 200));
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(large.save(&buffer, "PNG"));
        const std::optional<QString> fp = test::await(ImageClipboard::fingerprint(png));
        QVERIFY(fp.has_value());
        QVERIFY2(fp->startsWith(QStringLiteral("3000x2000:")), qPrintable(*fp));
    }

    // Each input must give no fingerprint instead of a partial one.
    void fingerprintOfUndecodableDataIsNone_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("not an image at all");
        QTest::newRow("PNG signature only") << kPngSignature;
        QTest::newRow("truncated JPEG") << fixture(QStringLiteral("picture_48x32.jpg")).left(20);
    }
    void fingerprintOfUndecodableDataIsNone() {
        QFETCH(QByteArray, input);
        QCOMPARE(test::await(ImageClipboard::fingerprint(input)), std::nullopt);
    }

    // The rows show the preference wins whatever the offer order: PNG over BMP, JPEG and TIFF over
    // GIF. Empty deliveries are skipped, and WebP or text alone give nothing.
    void readTakesTheFirstFormatWithData_data() {
        QTest::addColumn<Offer>("offered");
        QTest::addColumn<QByteArray>("expected"); // null for none
        const QString png = QStringLiteral("image/png");
        const QString jpeg = QStringLiteral("image/jpeg");
        const QString tiff = QStringLiteral("image/tiff");
        const QString gif = QStringLiteral("image/gif");
        const QString bmp = QStringLiteral("image/bmp");
        const QString webp = QStringLiteral("image/webp");
        // clang-format off
        QTest::newRow("PNG before BMP") << Offer{{bmp, "B"}, {png, "P"}} << QByteArray("P");
        QTest::newRow("JPEG before GIF") << Offer{{gif, "G"}, {jpeg, "J"}} << QByteArray("J");
        QTest::newRow("TIFF before GIF") << Offer{{gif, "G"}, {tiff, "T"}} << QByteArray("T");
        QTest::newRow("empty PNG skipped") << Offer{{png, ""}, {jpeg, "J"}} << QByteArray("J");
        QTest::newRow("only BMP") << Offer{{bmp, "B"}} << QByteArray("B");
        QTest::newRow("WebP is not read") << Offer{{webp, "W"}} << QByteArray();
        QTest::newRow("only empty deliveries") << Offer{{png, ""}, {gif, ""}} << QByteArray();
        QTest::newRow("text only") << Offer{{QStringLiteral("text/plain"), "hi"}} << QByteArray();
        QTest::newRow("nothing") << Offer{} << QByteArray();
        // clang-format on
    }
    void readTakesTheFirstFormatWithData() {
        QFETCH(Offer, offered);
        QFETCH(QByteArray, expected);
        test::FakeClipboard clipboard;
        clipboard.setMimeData(itemWith(offered));
        const std::optional<QByteArray> read = test::await(ImageClipboard(clipboard).read());
        // Rows that expect nothing use a null QByteArray, which is what selects this branch.
        if (expected.isNull()) {
            QCOMPARE(read, std::nullopt);
        } else {
            QCOMPARE(read, expected);
        }
    }

    void readOfAnEmptyClipboardIsNone() {
        test::FakeClipboard clipboard;
        // A clipboard with nothing on it must also give no image.
        QCOMPARE(test::await(ImageClipboard(clipboard).read()), std::nullopt);
    }

    void writeOffersOwnFormatThenPngOnRequest_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("mime");
        QTest::newRow("JPEG") << QStringLiteral("picture_48x32.jpg")
                              << QStringLiteral("image/jpeg");
        QTest::newRow("GIF") << QStringLiteral("picture_48x32.gif") << QStringLiteral("image/gif");
        QTest::newRow("BMP") << QStringLiteral("picture_48x32.bmp") << QStringLiteral("image/bmp");
        QTest::newRow("WebP") << QStringLiteral("picture_48x32.webp")
                              << QStringLiteral("image/webp");
    }
    // One write puts the original type first, with its bytes unchanged, and image/png second. The
    // PNG decodes to 48x32. Reading it back returns the original bytes.
    void writeOffersOwnFormatThenPngOnRequest() {
        QFETCH(QString, file);
        QFETCH(QString, mime);
        const QByteArray image = fixture(file);
        test::FakeClipboard clipboard;
        test::await(ImageClipboard(clipboard).write(image));

        QCOMPARE(clipboard.writes, 1);
        const QMimeData *item = clipboard.mimeData();
        QVERIFY(item != nullptr);
        QCOMPARE(item->formats(), (QStringList{mime, QStringLiteral("image/png")}));
        QCOMPARE(item->data(mime), image);
        const QByteArray png = item->data(QStringLiteral("image/png"));
        QVERIFY(png.startsWith(kPngSignature));
        QCOMPARE(QImage::fromData(png, "PNG").size(), QSize(48, 32));
        // Reading its own write back gives the image as it was written: converting it
        // would only make a larger copy of the same picture.
        QCOMPARE(test::await(ImageClipboard(clipboard).read()), std::optional(image));
    }

    void pngRequestFallsBackToTheOriginalBytes() {
        // Looks like JPEG, but nothing can decode it.
        const QByteArray broken = bytes({0xFF, 0xD8, 0x00, 0x01, 0x02, 0x03});
        test::FakeClipboard clipboard;
        test::await(ImageClipboard(clipboard).write(broken));
        const QMimeData *item = clipboard.mimeData();
        QVERIFY(item != nullptr);
        QCOMPARE(item->formats(),
                 (QStringList{QStringLiteral("image/jpeg"), QStringLiteral("image/png")}));
        QCOMPARE(item->data(QStringLiteral("image/png")), broken);
    }

    // A PNG is already the target format, so it goes on alone and byte for byte.
    void writeOfPngOffersPngOnly() {
        const QByteArray png = fixture(QStringLiteral("picture_48x32.png"));
        test::FakeClipboard clipboard;
        test::await(ImageClipboard(clipboard).write(png));
        QCOMPARE(clipboard.mimeData()->formats(), QStringList{QStringLiteral("image/png")});
        QCOMPARE(clipboard.mimeData()->data(QStringLiteral("image/png")), png);
    }

    // A zero difference shows the TIFF-to-PNG conversion kept every pixel.
    void writeOfAnUnlabelledFormatConvertsToPng() {
        // TIFF has no leading bytes the writer recognises; it goes on as PNG.
        test::FakeClipboard clipboard;
        test::await(ImageClipboard(clipboard).write(fixture(QStringLiteral("picture_48x32.tiff"))));
        QCOMPARE(clipboard.mimeData()->formats(), QStringList{QStringLiteral("image/png")});
        const QByteArray png = clipboard.mimeData()->data(QStringLiteral("image/png"));
        QCOMPARE(meanDifference(QImage::fromData(png, "PNG"), reference()), 0.0);
    }

    void writeOfUnreadableDataLeavesClipboardAlone() {
        test::FakeClipboard clipboard;
        clipboard.setText(QStringLiteral("keep me"));
        // Data no converter can read leaves the text in place, and the write count stays at one.
        test::await(ImageClipboard(clipboard).write(QByteArray("definitely not an image")));
        QCOMPARE(clipboard.writes, 1);
        QCOMPARE(clipboard.text(), QStringLiteral("keep me"));
    }

    // With failWrites set, the Error from the clipboard must come out of the awaited write.
    void failedClipboardWriteReachesTheCaller() {
        test::FakeClipboard clipboard;
        clipboard.failWrites = true;
        QVERIFY_THROWS_EXCEPTION(Error, test::await(ImageClipboard(clipboard).write(
                                            fixture(QStringLiteral("picture_48x32.png")))));
    }
};

} // namespace dovrel

QTEST_MAIN(dovrel::TstImageClipboard)
#include "tst_image_clipboard.moc"
