/*
 * Checks ShareChannel's rules for turning a shared payload into text or image callbacks, both when
 * called directly and when the payload arrives over a MethodChannel from native code. FakeNative
 * stands in for the native side: it records each method name and returns, or throws, whatever its
 * answer function gives, which lets the tests reach the error paths of initial and readClipImage.
 * Received gathers what reached the callbacks, so each table row can state the texts and images it
 * expects. The tests also pin down which failures initial absorbs and which reach the caller, and
 * that readClipImage turns every failure and malformed answer into none.
 */
#include "platform/share_channel.h"
#include "support/await.h"

#include <QTest>
#include <stdexcept>

namespace dovrel {

namespace {

/// A native side whose answers the test decides; it records what it was asked.
class FakeNative final : public NativeSide {
public:
    std::function<QVariant(const QString &method)> answer;
    QStringList calls;

    // The argument is ignored; an answer that throws makes the call fail with that exception.
    QCoro::Task<QVariant> handle(QString method, QVariant) override {
        calls.append(method);
        co_return answer(method);
    }
};

/// What reached the callbacks.
struct Received {
    QStringList texts;
    QList<std::pair<QByteArray, QString>> images;

    // The lambdas capture this, so the Received must outlive any channel still holding these
    // callbacks.
    ShareCallbacks callbacks() {
        return {[this](const QString &text) { texts.append(text); },
                [this](const QByteArray &bytes, const QString &mime) {
                    images.append({bytes, mime});
                }};
    }
};

using Images = QList<std::pair<QByteArray, QString>>;

// The mime key is inserted only when a mime is given, so image(bytes) lacks the key while
// image(bytes, QVariant()) holds a null value; the rows treat both as missing.
QVariantMap image(const QVariant &bytes, const std::optional<QVariant> &mime = std::nullopt) {
    QVariantMap map{{QStringLiteral("bytes"), bytes}};
    if (mime) {
        map.insert(QStringLiteral("mime"), *mime);
    }
    return map;
}

// Eight fixed bytes that serve as image content in every row.
const QByteArray kPng("\x89PNG\r\n\x1a\n", 8);

} // namespace

class TstShareChannel : public QObject {
    Q_OBJECT

private slots:
    void dispatchFollowsThePayloadRules_data() {
        QTest::addColumn<QVariant>("payload");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<Images>("images");
        // The mime handed on when a payload gives none.
        const QString any = QStringLiteral("image/*");
        const QVariantHash hash{{QStringLiteral("bytes"), kPng}};
        // clang-format off
        QTest::newRow("text") << QVariant(QStringLiteral("hello")) << QStringList{QStringLiteral("hello")} << Images{};
        // An empty string is dropped rather than delivered as text.
        QTest::newRow("empty text") << QVariant(QString()) << QStringList{} << Images{};
        QTest::newRow("image with mime") << QVariant(image(kPng, QStringLiteral("image/png"))) << QStringList{} << Images{{kPng, QStringLiteral("image/png")}};
        QTest::newRow("image without mime") << QVariant(image(kPng)) << QStringList{} << Images{{kPng, any}};
        QTest::newRow("image with null mime") << QVariant(image(kPng, QVariant())) << QStringList{} << Images{{kPng, any}};
        // Empty bytes are still handed on with the default mime, unlike readClipImage, which
        // returns none for them.
        QTest::newRow("empty image passed on") << QVariant(image(QByteArray())) << QStringList{} << Images{{QByteArray(), any}};
        // A QVariantHash is read the same way as a QVariantMap.
        QTest::newRow("hash map") << QVariant(hash) << QStringList{} << Images{{kPng, any}};
        // Bytes must arrive as a byte array; a list of numbers or a string makes the payload be
        // dropped without an error.
        QTest::newRow("bytes as list of numbers") << QVariant(image(QVariantList{137, 80, 78, 71})) << QStringList{} << Images{};
        QTest::newRow("bytes as text") << QVariant(image(QStringLiteral("abc"))) << QStringList{} << Images{};
        QTest::newRow("map without bytes") << QVariant(QVariantMap{{QStringLiteral("mime"), QStringLiteral("image/png")}}) << QStringList{} << Images{};
        QTest::newRow("none") << QVariant() << QStringList{} << Images{};
        QTest::newRow("number") << QVariant(42) << QStringList{} << Images{};
        // Bytes alone, outside a map, count as neither text nor image.
        QTest::newRow("bare byte array") << QVariant(kPng) << QStringList{} << Images{};
        QTest::newRow("list") << QVariant(QVariantList{QStringLiteral("hello")}) << QStringList{} << Images{};
        // clang-format on
    }
    void dispatchFollowsThePayloadRules() {
        QFETCH(QVariant, payload);
        QFETCH(QStringList, texts);
        QFETCH(Images, images);
        Received received;
        ShareChannel::_dispatch(payload, received.callbacks());
        QCOMPARE(received.texts, texts);
        QCOMPARE(received.images, images);
        // Absent callbacks are simply not called.
        ShareChannel::_dispatch(payload, ShareCallbacks{});
    }

    void dispatchRejectsANonStringMime() {
        Received received;
        // The mime is checked even when the bytes are unusable, so a non-string mime throws
        // TypeError in both cases and nothing is delivered.
        QVERIFY_THROWS_EXCEPTION(TypeError,
                                 ShareChannel::_dispatch(image(kPng, 7), received.callbacks()));
        // Even when there are no bytes to hand over.
        QVERIFY_THROWS_EXCEPTION(
            TypeError, ShareChannel::_dispatch(image(QVariantList{}, 7), received.callbacks()));
        QVERIFY(received.images.isEmpty());
    }

    void listenDeliversSharesFromNativeCode() {
        MethodChannel channel(ShareChannel::channelName());
        ShareChannel share(channel);
        Received received;
        share.listen(received.callbacks());

        // onShared payloads go through the same dispatch rules, and the call answers with a null
        // QVariant.
        QCOMPARE(channel.callFromNative(QStringLiteral("onShared"), QStringLiteral("from app")),
                 QVariant());
        QCOMPARE(channel.callFromNative(QStringLiteral("onShared"), image(kPng)), QVariant());
        // Other methods are answered with none and change nothing.
        QCOMPARE(channel.callFromNative(QStringLiteral("somethingElse"), QStringLiteral("x")),
                 QVariant());
        QCOMPARE(received.texts, QStringList{QStringLiteral("from app")});
        QCOMPARE(received.images, (Images{{kPng, QStringLiteral("image/*")}}));

        // A malformed mime reaches whoever delivered the share.
        QVERIFY_THROWS_EXCEPTION(
            TypeError, channel.callFromNative(QStringLiteral("onShared"), image(kPng, 1)));
    }

    void listenReplacesAndRemovesTheHandler() {
        MethodChannel channel(ShareChannel::channelName());
        ShareChannel share(channel);
        Received first;
        Received second;
        share.listen(first.callbacks());
        // The second listen replaces the first handler, so first receives nothing afterwards.
        share.listen({.onText = [&second](const QString &text) { second.texts.append(text); }});
        channel.callFromNative(QStringLiteral("onShared"), QStringLiteral("one"));
        QVERIFY(first.texts.isEmpty());
        QCOMPARE(second.texts, QStringList{QStringLiteral("one")});
        // Only onText: an image share is dropped.
        channel.callFromNative(QStringLiteral("onShared"), image(kPng));
        QVERIFY(second.images.isEmpty());

        // Empty callbacks remove the handler altogether rather than install one that does nothing,
        // so a native call afterwards throws NotImplementedError.
        share.listen({});
        QVERIFY(!channel.hasMethodCallHandler());
        QVERIFY_THROWS_EXCEPTION(
            NotImplementedError,
            channel.callFromNative(QStringLiteral("onShared"), QStringLiteral("two")));
        QCOMPARE(second.texts, QStringList{QStringLiteral("one")});
    }

    void initialDispatchesTheLaunchingShare_data() {
        QTest::addColumn<QVariant>("answer");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<Images>("images");
        // clang-format off
        QTest::newRow("text") << QVariant(QStringLiteral("launch text")) << QStringList{QStringLiteral("launch text")} << Images{};
        QTest::newRow("image") << QVariant(image(kPng, QStringLiteral("image/png"))) << QStringList{} << Images{{kPng, QStringLiteral("image/png")}};
        QTest::newRow("nothing") << QVariant() << QStringList{} << Images{};
        // clang-format on
    }
    void initialDispatchesTheLaunchingShare() {
        QFETCH(QVariant, answer);
        QFETCH(QStringList, texts);
        QFETCH(Images, images);
        MethodChannel channel(ShareChannel::channelName());
        FakeNative native;
        // Every method gets the row's answer; the check below shows that initial asks only for
        // getInitialText, even when the answer is an image.
        native.answer = [answer](const QString &) { return answer; };
        channel.attachNative(&native);
        Received received;
        test::await(ShareChannel(channel).initial(received.callbacks()));
        QCOMPARE(native.calls, QStringList{QStringLiteral("getInitialText")});
        QCOMPARE(received.texts, texts);
        QCOMPARE(received.images, images);
    }

    void initialAbsorbsOnlyMissingAndPlatformFailures() {
        MethodChannel channel(ShareChannel::channelName());
        ShareChannel share(channel);
        Received received;
        // The desktop: no native side at all.
        test::await(share.initial(received.callbacks()));

        FakeNative native;
        // From here on a native side is attached, but its answers fail.
        channel.attachNative(&native);
        // NotImplementedError and PlatformError are absorbed: initial returns normally and nothing
        // is delivered.
        native.answer = [](const QString &method) -> QVariant {
            throw NotImplementedError(method);
        };
        test::await(share.initial(received.callbacks()));
        native.answer = [](const QString &) -> QVariant {
            throw PlatformError(QStringLiteral("UNAVAILABLE"), QStringLiteral("no intent"));
        };
        test::await(share.initial(received.callbacks()));
        QVERIFY(received.texts.isEmpty() && received.images.isEmpty());

        // Any other exception, and a TypeError from a malformed mime, reaches the caller.
        native.answer = [](const QString &) -> QVariant { throw std::runtime_error("broken"); };
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 test::await(share.initial(received.callbacks())));
        native.answer = [](const QString &) -> QVariant { return image(kPng, 3); };
        QVERIFY_THROWS_EXCEPTION(TypeError, test::await(share.initial(received.callbacks())));
    }

    void readClipImageGivesAnImageOrNone_data() {
        // Each answer is a function, so a row can throw at call time instead of returning a value.
        QTest::addColumn<std::function<QVariant()>>("answer");
        QTest::addColumn<QByteArray>("bytes"); // null for none
        QTest::addColumn<QString>("mime");
        using Answer = std::function<QVariant()>;
        const auto returns = [](QVariant value) -> Answer { return [value] { return value; }; };
        // clang-format off
        QTest::newRow("image with mime") << returns(image(kPng, QStringLiteral("image/png"))) << kPng << QStringLiteral("image/png");
        QTest::newRow("image without mime") << returns(image(kPng)) << kPng << QStringLiteral("image/*");
        // Unlike dispatch, empty bytes give none here.
        QTest::newRow("empty bytes") << returns(image(QByteArray())) << QByteArray() << QString();
        QTest::newRow("bytes as list") << returns(image(QVariantList{137, 80})) << QByteArray() << QString();
        // A non-string mime gives none here rather than TypeError.
        QTest::newRow("mime not a string") << returns(image(kPng, 5)) << QByteArray() << QString();
        QTest::newRow("none") << returns(QVariant()) << QByteArray() << QString();
        QTest::newRow("not a map") << returns(QVariant(QStringLiteral("text"))) << QByteArray() << QString();
        QTest::newRow("not implemented") << Answer([]() -> QVariant { throw NotImplementedError(QStringLiteral("x")); }) << QByteArray() << QString();
        QTest::newRow("platform error") << Answer([]() -> QVariant { throw PlatformError(QStringLiteral("E"), QStringLiteral("x")); }) << QByteArray() << QString();
        // Even an exception that initial lets through becomes none here.
        QTest::newRow("other error") << Answer([]() -> QVariant { throw std::runtime_error("x"); }) << QByteArray() << QString();
        // clang-format on
    }
    void readClipImageGivesAnImageOrNone() {
        QFETCH(std::function<QVariant()>, answer);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, mime);
        MethodChannel channel(ShareChannel::channelName());
        FakeNative native;
        native.answer = [answer](const QString &) { return answer(); };
        channel.attachNative(&native);
        const std::optional<SharedImage> read = test::await(ShareChannel(channel).readClipImage());
        QCOMPARE(native.calls, QStringList{QStringLiteral("readClipImage")});
        // kPng is non-null and QByteArray() is null, so isNull tells which rows expect an image.
        QCOMPARE(read.has_value(), !bytes.isNull());
        if (read) {
            QCOMPARE(read->bytes, bytes);
            QCOMPARE(read->mime, mime);
        }
    }

    void readClipImageWithoutNativeSideIsNone() {
        MethodChannel channel(ShareChannel::channelName());
        // With no native side attached there is no one to ask, and the result is none.
        QCOMPARE(test::await(ShareChannel(channel).readClipImage()).has_value(), false);
    }
};

} // namespace dovrel

QTEST_MAIN(dovrel::TstShareChannel)
#include "tst_share_channel.moc"
