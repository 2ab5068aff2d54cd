#include "worker_whole_step.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/engine/python/pyrunner.h"
#include "zelvorantcore/sheets/steprun.h"
#include "zelvorantcore/sheets/steps.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

QString whole_frame_step_kind(const Step &step)
{
    switch (step.step_type) {
    case StepType::RUN_CODE:
        return QStringLiteral("custom code");
    case StepType::NODE_MODEL_BUILD:
        return QStringLiteral("model step");
    case StepType::NODE_HANDLE_MISSING_INFER:
        return QStringLiteral("inferred filling");
    case StepType::HANDLE_MISSING:
        if (step.param_text(StepParam::HANDLE_MISSING_TECHNIQUE).trimmed().toLower() == QLatin1String("polynomial"))
            return QStringLiteral("polynomial filling");
        return {};
    default:
        return {};
    }
}

int run_whole_step(const QString &folder)
{
    try {
        const QDir dir(folder);
        QFile job_file(dir.filePath(QStringLiteral("job.json")));
        if (!job_file.open(QIODevice::ReadOnly))
            throw ZLVError(QStringLiteral("The step's job cannot be read."));
        const QJsonObject job = QJsonDocument::fromJson(job_file.readAll()).object();
        Step step = Step::from_json(job.value(QStringLiteral("step")).toObject());
        // The stored form never carries the run's consent to the step's code: the job does.
        step.code_trust = job.value(QStringLiteral("trusted")).toBool() ? CodeTrust::TRUSTED : CodeTrust::UNTRUSTED;
        // This program may be handed any job: only the steps a DASK run gives the whole frame.
        if (whole_frame_step_kind(step).isEmpty())
            throw UserError(QStringLiteral("The step \"%1\" runs on partitions, not here.").arg(step.get_friendly_name()));
        const DataFrame::Ptr input = PyRunner::read_frame_files(dir, QStringLiteral("input"));
        StepRunContext context;
        context.on_worker = true;
        const DataFrame::Ptr output = run_step_on_frame(step, input, context);
        PyRunner::write_frame_files(*output, dir, QStringLiteral("output"));
        return 0;
    } catch (const ZLVError &e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "The step failed: %s\n", e.what());
    }
    return 1;
}
