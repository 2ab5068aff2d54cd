/*
 * Runs small pieces of Python through PyRunner and checks the returned text, the reported errors
 * and the console output. Failures are expected as a thrown PyRunError, so such tests call QFAIL
 * right after the call and inspect the error in the catch block. Other tests stop a run by time
 * limit, by a second thread or by killing the interpreter from inside, and check that child
 * processes end with the run.
 */
#include "zelvorantcore/engine/python/pyrunner.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

// Each test builds its own PyRunner, so no state passes between them. Qt Test pairs a slot with
// the one of the same name plus _data and runs it once per row.
class TstPyRunner : public QObject
{
    Q_OBJECT

private slots:
    void udf_test_call();
    void failure_names_line_data();
    void failure_names_line();
    void syntax_check();
    void time_limit();
    void cancel_from_other_thread();
    void crash_does_not_take_client();
    void console_output();
    void started_processes_end_with_the_run_data();
    void started_processes_end_with_the_run();
};

// A path as a Python text literal.
static QString python_text(const QString &path)
{
    QString escaped = path;
    // Backslashes must be doubled first. In the other order, the backslash put before a quote
    // would itself be doubled and the quote would end the literal early. Example: a'b becomes
    // 'a\'b'.
    escaped.replace('\\', "\\\\").replace('\'', "\\'");
    return '\'' + escaped + '\'';
}

static const char *SINE = "def udf_my_sine(some_number: float) -> float:\n"
                          "    \"\"\"\n"
                          "    (Optional) Describe what the UDF does here\n"
                          "    \"\"\"\n"
                          "    import math\n"
                          "\n"
                          "    return math.sin(some_number)";

void TstPyRunner::udf_test_call()
{
    PyRunner runner;
    QCOMPARE(runner.eval_udf_test({SINE}, "udf_my_sine(0)"), "0.0");
    QCOMPARE(runner.eval_udf_test({"def udf_n(x):\n    pass\n"}, "udf_n(1)"), "None");
    // The result is the plain text, without the quotes that repr would add, and non-ASCII
    // characters must survive in the code, the call and the result.
    QCOMPARE(runner.eval_udf_test({"def udf_t(x):\n    return 'é' + x\n"}, "udf_t('✓')"), "é✓");
}

void TstPyRunner::failure_names_line_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("err_class");
    QTest::addColumn<int>("line");
    QTest::newRow("runtime error on line 3")
        << "def udf_x(a):\n    b = a\n    return b / 0\n" << "udf_x(1)" << "ZeroDivisionError" << 3;
    QTest::newRow("syntax error on line 2")
        << "def udf_x(a):\n    return a +\n" << "udf_x(1)" << "SyntaxError" << 2;
    QTest::newRow("error at top level") << "x = 1\nraise ValueError('bad line 5')\n"
                                        << "1" << "ValueError" << 2;
    // SystemExit does not derive from Python's Exception, so a handler for Exception alone would
    // miss it.
    QTest::newRow("exit is an error") << "def udf_x():\n    raise SystemExit(3)\n" << "udf_x()"
                                      << "SystemExit" << 2;
}

void TstPyRunner::failure_names_line()
{
    QFETCH(QString, code);
    QFETCH(QString, call);
    QFETCH(QString, err_class);
    QFETCH(int, line);
    PyRunner runner;
    try {
        runner.eval_udf_test({code}, call);
        QFAIL("no error");
    } catch (const PyRunError &e) {
        QCOMPARE(e.err_class, err_class);
        QCOMPARE(e.line, line);
        // The first "line " of the details is followed by the number and ")".
        const int p = int(e.details.indexOf("line "));
        QVERIFY2(p >= 0, qPrintable(e.details));
        const int q = int(e.details.indexOf(')', p));
        QCOMPARE(e.details.mid(p + 5, q - p - 5).trimmed().toInt(), line);
    }
}

void TstPyRunner::syntax_check()
{
    PyRunner runner;
    runner.check_syntax("def f(df):\n    return df\n");
    try {
        runner.check_syntax("def f(df):\n    return df\n  x = (\n");
        QFAIL("no error");
    } catch (const PyRunError &e) {
        QCOMPARE(e.err_class, "IndentationError");
        QCOMPARE(e.line, 3);
    }
    // Checking never runs the code.
    runner.check_syntax("import os\nos._exit(1)\n");
}

void TstPyRunner::time_limit()
{
    PyRunner runner(PyRunOptions{.timeout_ms = 1500});
    QElapsedTimer timer;
    timer.start();
    try {
        runner.eval_udf_test({"def udf_loop():\n    while True:\n        pass\n"}, "udf_loop()");
        QFAIL("no error");
    } catch (const PyRunError &e) {
        QCOMPARE(e.err_class, "TimeoutError");
        QVERIFY(e.message().contains("did not finish"));
    }
    // Far above the 1500 ms limit, to leave room for slow machines; the loop would never end by
    // itself.
    QVERIFY(timer.elapsed() < 20000);
}

void TstPyRunner::cancel_from_other_thread()
{
    PyRunner runner;
    std::unique_ptr<QThread> canceller(QThread::create([&runner] {
        // Gives the run time to get under way; the 60 second sleep far outlasts this delay.
        QThread::msleep(700);
        runner.cancel();
    }));
    canceller->start();
    try {
        runner.eval_udf_test({"import time\ndef udf_sleep():\n    time.sleep(60)\n"}, "udf_sleep()");
        QFAIL("no error");
    } catch (const PyRunError &e) {
        QCOMPARE(e.err_class, "CancelledError");
    }
    // The thread uses runner by reference and must have finished before both locals are destroyed.
    canceller->wait();
}

void TstPyRunner::crash_does_not_take_client()
{
    PyRunner runner;
    try {
        // os._exit skips Python's normal cleanup, including the flushing of buffers, yet the
        // printed text must still reach the error details.
        runner.eval_udf_test({"import os\ndef udf_die():\n    print('bye')\n    os._exit(7)\n"}, "udf_die()");
        QFAIL("no error");
    } catch (const PyRunError &e) {
        QCOMPARE(e.err_class, "ProcessError");
        QVERIFY(e.message().contains("exit code 7"));
        QVERIFY(e.details.contains("bye"));
    }
}

void TstPyRunner::console_output()
{
    PyRunner runner;
    runner.eval_udf_test({"def udf_p():\n    print('hello from code')\n    return 1\n"}, "udf_p()");
    QVERIFY(runner.console_output().contains("hello from code"));
}

void TstPyRunner::started_processes_end_with_the_run_data()
{
    // Each ending is appended to the body of udf_spawn, hence the four-space indent. An empty
    // err_class means that no error may be thrown.
    QTest::addColumn<QString>("ending"); // what the code does after starting a process
    QTest::addColumn<QString>("err_class");
    QTest::newRow("success") << "    return 1\n" << "";
    QTest::newRow("error") << "    raise ValueError('bad')\n" << "ValueError";
    QTest::newRow("crash") << "    os._exit(3)\n" << "ProcessError";
}

// True while the process runs; an ended one that nobody has reaped yet counts as ended.
static bool process_alive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The name in parentheses may itself contain ')', so the last one counts. In "42 (sleep) Z 1"
    // it is at index 9 and the state letter at 11.
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) != "Z";
}

void TstPyRunner::started_processes_end_with_the_run()
{
    QFETCH(QString, ending);
    QFETCH(QString, err_class);
    QTemporaryDir dir;
    const QString pid_file = dir.filePath("child.pid");
    const QString code = "import os, subprocess\n"
                         "def udf_spawn():\n"
                         "    child = subprocess.Popen(['sleep', '120'])\n"
                         "    with open(" + python_text(pid_file) + ", 'w') as f:\n"
                         "        f.write(str(child.pid))\n" + ending;
    PyRunner runner;
    try {
        runner.eval_udf_test({code}, "udf_spawn()");
        QVERIFY(err_class.isEmpty());
    } catch (const PyRunError &e) {
        QCOMPARE(e.err_class, err_class);
    }
    // The Python code closes this file before its ending runs, so the pid is there even after the
    // crash row.
    QFile f(pid_file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const qint64 pid = f.readAll().trimmed().toLongLong();
    QVERIFY(pid > 0);
    // Polls, since the child may end slightly later than the call. Its sleep lasts 120 seconds, so
    // it cannot end by itself within these 5.
    QTRY_VERIFY_WITH_TIMEOUT(!process_alive(pid), 5000);
}

QTEST_GUILESS_MAIN(TstPyRunner)
#include "tst_pyrunner.moc"
