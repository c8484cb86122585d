#pragma once

#include <QString>
#include <exception>

namespace dovrel {

/// Base of the failures the core raises. The message is for the diagnostic log;
/// it never carries key material.
class Error : public std::exception {
public:
    explicit Error(QString message)
        : _message(std::move(message))
        , _utf8(_message.toUtf8()) {}
    const QString &message() const noexcept { return _message; }
    const char *what() const noexcept override { return _utf8.constData(); }

private:
    QString _message;
    QByteArray _utf8;
};

/// A value outside what an operation accepts (a key of the wrong length).
class ArgumentError : public Error {
public:
    using Error::Error;
};

/// Input whose encoding is wrong (bad base64, a short cipher field, malformed UTF-8,
/// a failed authentication tag).
class FormatError : public Error {
public:
    using Error::Error;
};

/// A clip that opened, but whose content does not have the fingerprint it came with: a
/// sealed content paired with another clip's hash. Refused like a clip that cannot be
/// opened.
class FingerprintMismatch : public FormatError {
public:
    using FormatError::FormatError;
};

/// A structured value with a missing member or a member of the wrong type.
class TypeError : public Error {
public:
    using Error::Error;
};

} // namespace dovrel
