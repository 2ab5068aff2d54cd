#pragma once

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/engine/frame/dataframe.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

// A failure of Python code. The message reads "ZeroDivisionError (line 3): division by zero";
// `details` adds the traceback through the user's code. `line` is the failing line of the
// user's code (from 1), or 0 when the failure is not in it.
class PyRunError : public ZLVError
{
public:
    PyRunError(const QString &err_class, const QString &message, int line = 0,
               const QString &details = {});
    QString err_class;
    int line = 0;
    QString details;
};

struct PyRunOptions
{
    // Time limit of one run; 0 takes the configured limit.
    int timeout_ms = 0;
    // Set from any thread to stop the run.
    const std::atomic_bool *cancel = nullptr;
    // A warning raised by the code fails the run (for live tests of formulas).
    bool warnings_as_errors = false;
};

// Runs Python code in a separate python3 process with pandas, never in the client. Data goes in
// and comes back through files in a temporary job folder; every run has a time limit and can be
// cancelled, and a crash or hang of the code only ends that process.
//
// One object runs one job at a time; cancel() may be called from any thread.
class PyRunner
{
public:
    explicit PyRunner(PyRunOptions options = {});

    // The interpreter: the configured one, else Debian's /usr/bin/python3, else python3 on PATH.
    static QString python_program();
    // The configured time limit in milliseconds.
    static int default_timeout_ms();

    // Stops the run in progress (and any run started before the object is reset by reset()).
    void cancel();
    void reset_cancel();

    // Throws PyRunError when the code does not parse; the code is not run.
    void check_syntax(const QString &code);

    // Runs the user-defined functions' code (its top-level statements), nothing more. Throws
    // PyRunError naming the failing line.
    void exec_udf_code(const QStringList &code_list);
    // Runs the user-defined functions' code and evaluates a test call such as udf_abc(123);
    // answers the value as Python writes it (str()). Throws PyRunError.
    QString eval_udf_test(const QStringList &code_list, const QString &test_call);

    // Runs `method` of the code on a copy of the frame (a pandas DataFrame in Python) and answers
    // the frame it returns. Throws PyRunError. With `none_allowed`, a method that returns None
    // answers a null frame instead of failing. `arguments` go to the method after the frame, as
    // data: method(df, *arguments).
    DataFrame::Ptr run_code_on_frame(const QString &code, const QString &method, const DataFrame::Ptr &df,
                                     bool none_allowed = false, const QJsonArray &arguments = {});
    // Calls a user-defined function once per row of `args` (its columns are the arguments; null
    // or no columns for a function without arguments, called `rows` times) and answers one column
    // "value". Throws PyRunError.
    DataFrame::Ptr apply_udf(const QStringList &code_list, const QString &function,
                             const DataFrame::Ptr &args, qsizetype rows);

    // Runs one job. `job` says what to do (see the runner script in pyrunner.cpp); `prepare`
    // writes the job's input files into its folder before the run, `collect` reads the output
    // files after a successful run. Answers the runner's result; throws PyRunError on a failure
    // of the code, a time-out or a cancel, and ZLVError when Python cannot be run at all.
    QJsonObject run_job(const QJsonObject &job, const std::function<void(const QDir &)> &prepare = {},
                        const std::function<void(const QDir &)> &collect = {});

    // What the last run printed (standard output and error), cut at 1 MB.
    QString console_output() const { return m_console; }

    // The files a frame travels in: <stem>.jsonl, one JSON array per row, and <stem>.json with
    // the columns' names and dtypes. Non-finite decimals are the texts "inf", "-inf" and "nan";
    // date-times are texts "YYYY-MM-DD HH:MM:SS[.ffffff]".
    static void write_frame_files(const DataFrame &df, const QDir &dir, const QString &stem);
    static DataFrame::Ptr read_frame_files(const QDir &dir, const QString &stem);
    // The program that runs in the Python process (zlv_runner.py, compiled in), and the module it
    // reads and writes frame files with (zlv_frames.py), which goes beside it. Both throw ZLVError
    // when they are missing from the binary.
    static QByteArray runner_script();
    static QByteArray frames_module();
    // The polynomial fill of missing numbers (zlv_fill.py, compiled in): code for
    // run_code_on_frame, whose method fill_polynomial takes the names of the columns to fill.
    static QByteArray fill_module();

private:
    PyRunOptions m_options;
    std::atomic_bool m_cancel{false};
    QString m_console;
};

// The name of the first function Python code defines at its top level, leaving out names that
// start with "_"; empty when there is none.
QString py_function_name_in_code(const QString &code);
