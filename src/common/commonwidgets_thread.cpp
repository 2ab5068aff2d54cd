#include "commonwidgets_thread.h"

#include "foundation/appsettings.h"
#include "foundation/appstatus.h"
#include "foundation/exceptionhook.h"
#include "foundation/jobcontrol.h"

#include "zelvorantcore/base/core_conf.h"

#if defined(__GLIBC__)
#include <cxxabi.h>
// terminate() cancels the thread by unwinding its stack; that unwinding must pass through.
#define ZLV_RETHROW_THREAD_CANCEL                                                                            \
    catch (abi::__forced_unwind &)                                                                           \
    {                                                                                                        \
        throw;                                                                                               \
    }
#else
#define ZLV_RETHROW_THREAD_CANCEL
#endif

ZLVThread::ZLVThread(QObject *parent, std::function<void()> on_finished_callback, QString success_message,
                     QString error_message) :
    JobThread(parent),
    logger(log_manager_glbl().get_logger()),
    appstatus(appstatus_glbl()),
    on_finished(std::move(on_finished_callback)),
    success_msg(std::move(success_message)),
    error_msg(std::move(error_message)),
    core_conf(core_conf_glbl()),
    appsettings(appsettings_glbl()),
    thread_manager(thread_manager_glbl()),
    _start_msecs(QDateTime::currentMSecsSinceEpoch()),
    _owner(parent),
    _has_owner(parent != nullptr)
{
    // finished is emitted on the job's thread; the job object lives on the GUI thread, so the
    // hand-off is queued there.
    connect(this, &QThread::finished, this, &ZLVThread::_on_finished, Qt::QueuedConnection);
}

void ZLVThread::stop_run()
{
    if (!isRunning())
        return;
    logger.warning(QStringLiteral("Job %1 was destroyed while running; stopping it").arg(objectName()));
    requestInterruption();
    // Exits every event loop of the job's thread, the one a request waits in too; a loop
    // started after this returns at once.
    quit();
    if (!wait(3000)) {
        terminate();
        wait(1000);
    }
}

ZLVThread::~ZLVThread()
{
    stop_run();
    // A terminated run never unregistered itself.
    if (!dynamic_thread) {
        try {
            thread_manager.unregister_thread(this);
        } catch (...) {
            logger.warning(QStringLiteral("Could not unregister job %1").arg(objectName()), true);
        }
    }
}

bool ZLVThread::isInterruptionRequested() const
{
    return _interruption_requested.load();
}

void ZLVThread::requestInterruption()
{
    _interruption_requested.store(true);
    QThread::requestInterruption();
}

void ZLVThread::terminate()
{
    _interruption_requested.store(true);
    QThread::terminate();
}

void ZLVThread::start(QThread::Priority priority)
{
    if (isRunning())
        return;
    // A restarted job must not report the previous run's outcome or stop request.
    op_result = OPResult();
    _interruption_requested.store(false);
    _in_progress.store(true);
    QThread::start(priority);
}

bool ZLVThread::in_progress() const
{
    return _in_progress.load() || isRunning();
}

double ZLVThread::second_passed() const
{
    return double(QDateTime::currentMSecsSinceEpoch() - _start_msecs.load()) / 1000.0;
}

QDateTime ZLVThread::start_time() const
{
    return QDateTime::fromMSecsSinceEpoch(_start_msecs.load());
}

void ZLVThread::_run()
{
    throw ZLVError(QStringLiteral("Implement thread run() code here"));
}

void ZLVThread::run()
{
    try {
        if (!dynamic_thread)
            thread_manager.register_thread(this);
        _start_msecs.store(QDateTime::currentMSecsSinceEpoch());
        _run();
        if (op_result.status() == QLatin1String("unknown"))
            op_result = OPResult::ok(success_msg);
    }
    ZLV_RETHROW_THREAD_CANCEL
    catch (...)
    {
        op_result = OPResult::from_exception(error_msg);
        logger.error(error_msg, true);
    }
    if (dynamic_thread)
        return;
    try {
        thread_manager.unregister_thread(this);
    }
    ZLV_RETHROW_THREAD_CANCEL
    catch (...)
    {
        handle_uncaught_exception(QStringLiteral("unregistering job %1").arg(objectName()));
    }
}

void ZLVThread::_on_finished()
{
    // Cleared first: the owner's callback may start the job again.
    _in_progress.store(false);
    if (!on_finished || (_has_owner && !_owner))
        return;
    try {
        if (isInterruptionRequested())
            purge_payload();
        else
            on_finished();
    } catch (...) {
        handle_uncaught_exception(QStringLiteral("finish handling of job %1").arg(objectName()));
    }
}
