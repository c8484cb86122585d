/*
 * Keeps preferences in a std::map that tests read directly; setting failing makes reads and writes
 * throw Error.
 */
#pragma once

#include "core/models/errors.h"
#include "core/state/preferences.h"

#include <map>

namespace dovrel::test {

/// Preferences in memory that count writes and can be told to fail.
class MemoryPreferences final : public Preferences {
public:
    std::optional<QString> getString(const QString &key) override {
        if (failing) {
            throw Error(QStringLiteral("preferences unavailable"));
        }
        const auto it = values.find(key);
        return it == values.end() ? std::nullopt : std::optional(it->second);
    }
    void setString(const QString &key, const QString &value) override {
        if (failing) {
            throw Error(QStringLiteral("preferences unavailable"));
        }
        values[key] = value;
        ++writes;
    }
    // Ignores failing, and counts a write even when the key was absent.
    void remove(const QString &key) override {
        values.erase(key);
        ++writes;
    }

    std::map<QString, QString> values;
    int writes = 0;
    bool failing = false;
};

} // namespace dovrel::test
