#pragma once

#include "zelvorantcore/base/core_def.h"

#include <QString>

#include <exception>
#include <functional>

// Where failures go that nothing else caught: a slot, a callback, a finish handler or a
// thread's run() catches them at its boundary and hands them here, so no exception ever
// unwinds through Qt. Start-up installs the process's handler (qt_exception_hook); until then
// the default logs the failure and shows an error box on the GUI thread.

// Receives the place the failure was caught (for the log) and the failure itself. May be called
// on any thread; it must not throw.
using UncaughtExceptionHandler = std::function<void(const QString &context, std::exception_ptr exc)>;

// Installs the handler; an empty one restores the default. Returns the handler it replaces.
UncaughtExceptionHandler set_uncaught_exception_handler(UncaughtExceptionHandler handler);

// Hands a failure on. Call it inside a catch block (the default takes the exception being
// handled) or pass one. Never throws.
void handle_uncaught_exception(const QString &context,
                               std::exception_ptr exc = std::current_exception()) noexcept;

// The default handling: logs the failure with its text and shows an error box, queued to the
// GUI thread when called elsewhere; without a widget application it only logs.
void default_uncaught_exception_handler(const QString &context, std::exception_ptr exc) noexcept;

// Error texts pass through mask_credentials (core_def.h) before they are logged or shown.

// Runs fn, handing any failure to handle_uncaught_exception.
template <typename Fn>
void run_guarded(const char *context, Fn &&fn) noexcept
{
    try {
        fn();
    } catch (...) {
        handle_uncaught_exception(QString::fromUtf8(context));
    }
}
