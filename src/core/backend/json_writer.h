#pragma once

#include <QList>
#include <QString>
#include <QStringView>
#include <concepts>

namespace dovrel {

/// Writes compact JSON with members in the order they are added.
///
/// QJsonObject sorts its keys, but the relay messages have a fixed member order, so
/// they are written with this small builder instead. Strings are escaped as a standard
/// JSON encoder does: quote, backslash and control characters (short forms where JSON
/// has them, otherwise \u00xx), and lone UTF-16 surrogates as \udxxx so that the text
/// stays valid when it is sent as UTF-8. Everything else is written as it is.
class JsonWriter {
public:
    JsonWriter &beginObject();
    JsonWriter &endObject();
    JsonWriter &beginArray();
    JsonWriter &endArray();
    /// The name of the next member; only inside an object.
    JsonWriter &key(QStringView name);
    JsonWriter &value(QStringView text);
    /// Only a real bool: a string literal would otherwise turn into true.
    template <std::same_as<bool> Bool>
    JsonWriter &value(Bool flag) {
        return _boolean(flag);
    }

    /// A whole number, as JSON writes it.
    JsonWriter &number(qint64 value);

    /// Shorthands for a member with a value.
    JsonWriter &member(QStringView name, QStringView text) { return key(name).value(text); }
    template <std::same_as<bool> Bool>
    JsonWriter &member(QStringView name, Bool flag) {
        return key(name)._boolean(flag);
    }

    /// The text written so far; the writer is left empty.
    [[nodiscard]] QString take();

    /// One JSON string literal, quotes included.
    [[nodiscard]] static QString quote(QStringView text);

private:
    JsonWriter &_boolean(bool flag);
    void _beforeValue();
    static void _appendQuoted(QString &out, QStringView text);

    QString _out;
    /// One flag per open container: whether it already holds an element.
    QList<bool> _hasElement;
    bool _afterKey = false;
};

} // namespace dovrel
