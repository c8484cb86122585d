/*
 * Drives the update sheet. update starts an install coroutine without waiting for it; the
 * coroutine calls the controller's runUpdate and reports progress through _setState. When it
 * finishes, it either emits handedOver or turns the failure into one of two messages for the user,
 * logging the exception's text and type. Progress and error form one state behind one stateChanged
 * signal, and a progress value means an install is running.
 */
#include "app/update_sheet_model.h"

#include "platform/updater/update_errors.h"

#include <QDebug>
#include <cmath>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace dovrel {

namespace {

/// The failure's text and what kind of failure it was, for the diagnostic log (C++
/// exceptions carry no stack trace).
struct Failure {
    QString text;
    QString kind;
    // True only for an IntegrityException, which selects the integrity message over the generic
    // one.
    bool integrity = false;
};

// Demangles with the ABI's __cxa_demangle and frees its buffer with std::free. When demangling
// fails, the raw type name is used.
QString typeNameOf(const std::type_info &type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return QString::fromUtf8(status == 0 && name ? name.get() : type.name());
}

// Rethrowing lets the catch order decide. IntegrityException is tried before Error, so it is still
// recognised even if it derives from Error, and anything that is not a std::exception becomes
// "unknown".
Failure describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const IntegrityException &e) {
        return {e.message(), typeNameOf(typeid(e)), true};
    } catch (const Error &e) {
        return {e.message(), typeNameOf(typeid(e)), false};
    } catch (const std::exception &e) {
        return {QString::fromUtf8(e.what()), typeNameOf(typeid(e)), false};
    } catch (...) {
        return {QStringLiteral("unknown failure"), QStringLiteral("unknown"), false};
    }
}

} // namespace

UpdateSheetModel::UpdateSheetModel(QObject *parent)
    : QObject(parent) {}

void UpdateSheetModel::setController(UpdateController *controller) {
    if (controller == _controller) {
        return;
    }
    _controller = controller;
    Q_EMIT controllerChanged();
}

void UpdateSheetModel::setRelease(const UpdateRelease &release) {
    if (release == _release) {
        return;
    }
    _release = release;
    Q_EMIT releaseChanged();
}

// For example, 0.123 gives "Downloading 12%" and 0.125 gives 12.5 after scaling, which rounds to
// "Downloading 13%".
QString UpdateSheetModel::buttonLabelFor(std::optional<double> progress) {
    if (!progress) {
        return QStringLiteral("Update now");
    }
    if (*progress == 0) {
        return QStringLiteral("Starting…");
    }
    // std::round rounds halves away from zero.
    return QStringLiteral("Downloading %1%").arg(static_cast<qint64>(std::round(*progress * 100)));
}

// Setting progress to 0 before starting marks the sheet as installing, so a second tap returns
// early. The coroutine's task is dropped and never awaited.
void UpdateSheetModel::update() {
    if (installing() || !_release.info()) {
        return;
    }
    _setState(0.0, QString());
    _install(this, _controller, *_release.info());
}

QCoro::Task<> UpdateSheetModel::_install(UpdateSheetModel *model,
                                         UpdateController *controllerOfSheet, UpdateInfo release) {
    // Guards made inside the coroutine, not passed in: the sheet may close while the
    // install runs.
    const QPointer<UpdateSheetModel> self(model);
    const QPointer<UpdateController> controller(controllerOfSheet);
    std::exception_ptr failure;
    try {
        // Thrown inside the try, so a missing controller ends with the generic message like any
        // other failure.
        if (!controller) {
            throw Error(QStringLiteral("no update controller"));
        }
        ProgressCallback onProgress = [self](double fraction) {
            if (self) {
                self->_setState(fraction, QString());
            }
        };
        // Named, not temporaries of the co_await: GCC 12 destroys those twice when
        // the awaited task throws.
        QCoro::Task<> install = controller->runUpdate(std::move(release), std::move(onProgress));
        co_await std::move(install);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // Only where the program keeps running after the hand-over.
        if (self) {
            // Clearing progress with no error puts the sheet back to idle before the signal.
            self->_setState(std::nullopt, QString());
            Q_EMIT self->handedOver();
        }
        co_return;
    }
    const Failure described = describe(failure);
    qDebug().noquote() << QStringLiteral("In-app update failed: ") + described.text +
                              QLatin1Char('\n') + described.kind;
    if (self) {
        // Whatever the failure, progress is cleared, so the button reads "Update now" again beside
        // the message.
        self->_setState(std::nullopt, described.integrity ? integrityMessage : genericMessage);
    }
}

// Both parts are compared, so an unchanged pair emits nothing.
void UpdateSheetModel::_setState(std::optional<double> progress, QString error) {
    if (progress == _progress && error == _error) {
        return;
    }
    _progress = progress;
    _error = std::move(error);
    Q_EMIT stateChanged();
}

} // namespace dovrel
