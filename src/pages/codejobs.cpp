#include "codejobs.h"

#include "cloud/workerfleet.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/cloud/api_k8s.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/engine/python/pyrunner.h"
#include "zelvorantcore/protocol/api_def_code.h"
#include "zelvorantcore/sheets/steprun.h"
#include "zelvorantcore/sheets/steps.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QFile>
#include <QTemporaryDir>

TestCodeThread::TestCodeThread(QObject *parent, Args args, std::function<void()> on_finished, QString error_msg) :
    ZLVThread(parent, std::move(on_finished), {}, std::move(error_msg)), args(std::move(args))
{
}

void TestCodeThread::cancel()
{
    _cancel = true;
    requestInterruption();
}

void TestCodeThread::_run()
{
    if (args.run_on_node)
        _run_on_node();
    else
        _run_in_client();
}

void TestCodeThread::_run_in_client()
{
    if (args.is_sql)
        throw UserError(QStringLiteral("Cannot run SQL code locally"));
    const std::optional<qint64> rows = args.sampling_method == QLatin1String("ALL") ? std::nullopt : args.sample_size;
    const DataFrame::Ptr sample = apply_sampling(args.wsm->ws->df.get(), args.sampling_method, rows);
    const StepPtr step = make_step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, args.code_block},
                                                        {StepParam::CODE_BLOCK_IS_ENCODED, false}});
    // What the run itself printed: the runner captures its own process's output.
    QString console;
    StepRunContext context;
    context.cancel = &_cancel;
    context.console_output = &console;
    context.none_result_allowed = true;
    try {
        test_df = run_step_on_frame(*step, sample, context);
        QString msg = QStringLiteral("Completed running code, displaying new data in table..");
        if (!console.isEmpty())
            msg += QStringLiteral("\nConsole Output:\n") + console;
        op_result = OPResult::ok(msg);
    } catch (const PyRunError &e) {
        op_result = OPResult::fail(e.message(), console.isEmpty() ? e.details : e.details + QLatin1Char('\n') + console);
    } catch (const ZLVError &e) {
        op_result = OPResult::fail(e.message(), console);
    }
}

void TestCodeThread::_run_on_node()
{
    TestCodeRequest request;
    request.sampling_method = args.sampling_method;
    request.sample_size = args.sampling_method == QLatin1String("ALL") ? std::nullopt : args.sample_size;
    request.code_block_encoded = Step::encode_code_block(args.code_block);
    request.is_sql = args.is_sql;
    if (!args.sql_table_name.isEmpty())
        request.sql_table_name = args.sql_table_name;
    const auto response = args.wsm->api_manager.get_response(request, args.wsm->webs_client);
    if (_cancel)
        return;
    op_result = response->op_result;
    if (!op_result.success)
        return;
    // No table at all: the function returned None.
    if (response->test_result_csv_b.isEmpty())
        return;
    const QByteArray csv = QByteArray::fromBase64(response->test_result_csv_b.toLatin1(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (csv.isNull())
        throw ZLVError(QStringLiteral("The Cloud Worker sent a result table that cannot be read"));
    // Only line ends: a table without columns, which no CSV reader takes.
    if (csv.trimmed().isEmpty()) {
        test_df = DataFrame::empty();
        return;
    }
    QTemporaryDir dir;
    if (!dir.isValid())
        throw ZLVError(QStringLiteral("Could not make a temporary folder for the result table"));
    const QString path = dir.filePath(QStringLiteral("result.csv"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(csv) != csv.size())
        throw ZLVError(QStringLiteral("Could not write the result table: ") + file.errorString());
    file.close();
    // The first line always holds the names: a sniffer would take an all-number line such as
    // "2023" for data.
    test_df = run_sql({}, QStringLiteral("SELECT * FROM read_csv(%1, header = true)").arg(sql_literal(path)));
}

GptThread::GptThread(QObject *parent, std::shared_ptr<WorksheetManager> wsm, QString user_query, QString code_language,
                     QString sample_data, std::function<void()> on_finished, bool apply_after_finish,
                     QString error_msg) :
    ZLVThread(parent, std::move(on_finished), {}, std::move(error_msg)),
    wsm(std::move(wsm)),
    user_query(std::move(user_query)),
    code_language(std::move(code_language)),
    sample_data(std::move(sample_data)),
    apply_after_finish(apply_after_finish)
{
}

void GptThread::_run()
{
#ifndef NDEBUG
    logger.debug(QStringLiteral("Submitting GPT Query to generate ") + code_language + QStringLiteral(":\n") + user_query);
#endif
    std::shared_ptr<CloudRegion> region;
    if (wsm && wsm->node && wsm->node->region && wsm->node->region->is_k8s())
        region = wsm->node->region;
    else
        region = workerfleet_glbl().get_preferred_k8s_region();
    if (!region)
        throw ZLVError(QStringLiteral("A Zelvorant AI Service based Cloud Worker is required for GPT"));
    K8sConsoleClient console_client(region);
    auto [code, result] = console_client.gpt_get_code(user_query, code_language, sample_data);
    generated_code = code;
    op_result = result;
#ifndef NDEBUG
    logger.debug(QStringLiteral("GPT Response:\n") + code);
#endif
}
