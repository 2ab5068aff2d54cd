/*
 * Tries out the code of a Python or SQL step on a sample of the worksheet's data and answers with
 * the resulting table. The request is checked first, then the sample is drawn, and a step made
 * from the code is run on it. Refused input and failures of the run that are caught here come back
 * in the answer's op_result, not as exceptions.
 */
#include "worker_testcode.h"

#include "zelvorantcore/engine/python/pyrunner.h"
#include "zelvorantcore/sheets/steprun.h"
#include "zelvorantcore/sheets/steps.h"
#include "zelvorantcore/sheetmgr/wsm.h"

namespace worker_testcode {

QJsonObject test_code(const WorksheetManager &wsm, const TestCodeRequest &request)
{
    TestCodeResponse answer;
    // Read once here so a damaged block is named as the test's code; the steps take it encoded
    // (an SQL step's block always is).
    try {
        Step::decode_code_block(request.code_block_encoded);
    } catch (const ZLVError &e) {
        answer.op_result = OPResult::fail(QStringLiteral("The code of the test cannot be read: ") + e.message());
        return answer.to_json();
    }
    // A size left out is allowed and handed on to the sampling as it is; one below 1 ends the test
    // before any code runs.
    if (request.sample_size && *request.sample_size < 1) {
        answer.op_result = OPResult::fail(QStringLiteral("Please enter an integer for sample size"));
        return answer.to_json();
    }
    const QString technique = request.sampling_method.value_or(QStringLiteral("ALL"));
    const DataFrame::Ptr sample = apply_sampling(wsm.ws->df.get(), technique, request.sample_size);
    StepPtr step;
    if (request.is_sql) {
        step = make_step(StepType::NODE_RUN_SQL, {{StepParam::CODE_BLOCK, request.code_block_encoded},
                                                  {StepParam::TABLE_NAME, request.sql_table_name.value_or(QString())}});
    } else {
        step = make_step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, request.code_block_encoded},
                                              {StepParam::CODE_BLOCK_IS_ENCODED, true}});
    }
    // Declared outside the try, so that what the code printed before a failure is still there for
    // the error's details.
    QString console;
    StepRunContext context;
    context.console_output = &console;
    context.on_worker = true;
    context.none_result_allowed = true;
    try {
        // The step sees the sample alone, so a sum or count in the tested code covers just the
        // sampled rows.
        const DataFrame::Ptr result = run_step_on_frame(*step, sample, context);
        // No table for a function that returned None.
        if (result)
            answer.test_result_csv_b = QString::fromLatin1(result->to_delimited().toBase64());
        QString msg = QStringLiteral("Completed running ") + (request.is_sql ? QStringLiteral("SQL") : QStringLiteral("code"))
                      + QStringLiteral(", displaying new data in table..");
        if (!console.isEmpty())
            msg += QStringLiteral("\nConsole Output:\n") + console;
        answer.op_result = OPResult::ok(msg);
    } catch (const PyRunError &e) {
        answer.op_result = OPResult::fail(e.message(), console.isEmpty() ? e.details : e.details + QStringLiteral("\n") + console);
    } catch (const ZLVError &e) {
        answer.op_result = OPResult::fail(e.message());
    }
    return answer.to_json();
}

} // namespace worker_testcode
