#pragma once

#include "core/models/errors.h"

namespace dovrel {

/// A download that did not produce a usable artifact. what() and message() give the
/// text form "update download failed: <reason>".
class DownloadException : public Error {
public:
    explicit DownloadException(QString reason)
        : Error(QStringLiteral("update download failed: ") + reason)
        , _reason(std::move(reason)) {}
    const QString &reason() const { return _reason; }

private:
    QString _reason;
};

/// A complete download whose SHA-256 is not the one the manifest names.
class IntegrityException : public Error {
public:
    IntegrityException(QString expected, QString actual)
        : Error(QStringLiteral("update artifact failed its integrity check (expected %1, got %2) "
                               "— refusing to install")
                    .arg(expected, actual))
        , _expected(std::move(expected))
        , _actual(std::move(actual)) {}
    const QString &expected() const { return _expected; }
    const QString &actual() const { return _actual; }

private:
    QString _expected;
    QString _actual;
};

} // namespace dovrel
