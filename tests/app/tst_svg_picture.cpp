// Items showing the same SVG text share one parsed document; each must still draw its
// own text for as long as it shows it, whatever the other items do.

#include "app/svg_picture.h"

#include <QImage>
#include <QPainter>
#include <QTest>
#include <memory>

using namespace dovrel;

namespace {

QString square(const char *colour) {
    return QStringLiteral(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10">)"
                          R"(<rect x="0" y="0" width="10" height="10" fill="%1"/></svg>)")
        .arg(QLatin1String(colour));
}

/// What the item paints at 20 x 20, on transparent.
QImage drawn(SvgPicture &item) {
    item.setSize(QSizeF(20, 20));
    QImage image(20, 20, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    item.paint(&painter);
    painter.end();
    return image;
}

QColor centre(const QImage &image) {
    return image.pixelColor(10, 10);
}

} // namespace

class TestSvgPicture : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // What happens to the first item decides whether the second still draws its text.
    void sharedTextKeepsDrawing_data() {
        QTest::addColumn<QString>("firstAfterwards");
        QTest::newRow("first destroyed") << QString();
        QTest::newRow("first shows another text") << square("#0000ff");
        QTest::newRow("first cleared") << QStringLiteral("");
    }
    void sharedTextKeepsDrawing() {
        QFETCH(QString, firstAfterwards);
        auto first = std::make_unique<SvgPicture>();
        SvgPicture second;
        first->setSvg(square("#ff0000"));
        second.setSvg(square("#ff0000"));
        QVERIFY(first->valid() && second.valid());
        QCOMPARE(centre(drawn(*first)), QColor(Qt::red));

        if (firstAfterwards.isNull()) {
            first.reset();
        } else {
            first->setSvg(firstAfterwards);
            QCOMPARE(first->valid(), !firstAfterwards.isEmpty());
            if (first->valid()) {
                QCOMPARE(centre(drawn(*first)), QColor(Qt::blue));
            }
        }
        QVERIFY(second.valid());
        QCOMPARE(centre(drawn(second)), QColor(Qt::red));
        // A new item with the text parses it again or shares it; either way it draws it.
        SvgPicture third;
        third.setSvg(square("#ff0000"));
        QCOMPARE(centre(drawn(third)), QColor(Qt::red));
    }

    void textThatIsNoPictureIsInvalid() {
        SvgPicture item;
        item.setSvg(QStringLiteral("<svg"));
        QVERIFY(!item.valid());
        QCOMPARE(centre(drawn(item)).alpha(), 0);
    }
};

QTEST_MAIN(TestSvgPicture)
#include "tst_svg_picture.moc"
