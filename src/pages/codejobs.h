#pragma once

// The code page's two background jobs: the test of the code on a sample (in the client, or on
// the worksheet's Cloud Worker with a TEST_CODE request) and a request to the text-to-code
// service. Each takes its inputs as copies, leaves its outcome in op_result and its own result
// members, and stops cooperatively: cancel() ends a Python run at once; a request that is
// under way is abandoned (its answer is dropped once it comes). Children of the page's widget.

#include "common/commonwidgets_thread.h"

#include "zelvorantcore/engine/frame/dataframe.h"

#include <QString>

#include <atomic>
#include <memory>
#include <optional>

class CloudAppManager;
class WorksheetManager;

class TestCodeThread : public ZLVThread
{
    Q_OBJECT

public:
    struct Args
    {
        std::shared_ptr<WorksheetManager> wsm;
        // "TOP", "BOTTOM", "RANDOM" or "ALL".
        QString sampling_method;
        // None with "ALL".
        std::optional<qint64> sample_size;
        QString code_block;
        bool run_on_node = false;
        bool is_sql = false;
        QString sql_table_name;
        bool apply_after_finish = false;
    };

    TestCodeThread(QObject *parent, Args args, std::function<void()> on_finished = {}, QString error_msg = {});

    // Stops the run: a Python run ends at once; on the Cloud Worker the answer is abandoned.
    void cancel();

    const Args args;
    // The frame the code produced; none until a run produced one.
    DataFrame::Ptr test_df;

protected:
    void _run() override;

private:
    void _run_in_client();
    void _run_on_node();

    std::atomic_bool _cancel{false};
};

class GptThread : public ZLVThread
{
    Q_OBJECT

public:
    GptThread(QObject *parent, std::shared_ptr<WorksheetManager> wsm, QString user_query,
              QString code_language = QStringLiteral("python"), QString sample_data = {},
              std::function<void()> on_finished = {}, bool apply_after_finish = false, QString error_msg = {});

    const std::shared_ptr<WorksheetManager> wsm;
    const QString user_query;
    // "python" or "sql": the answer is prepared for this language, whatever the page shows when
    // it comes.
    const QString code_language;
    const QString sample_data;
    const bool apply_after_finish;
    std::optional<QString> generated_code;

protected:
    void _run() override;
};
