#pragma once

// A scripted Cloud Worker that also keeps the worksheet it serves: it runs the batches it takes
// on its own copy of the data (all rows), answers state polls with its recipe and sample
// requests with the first rows of its data. Scripted failures, lost connections and held
// requests come from ScriptedTransport; a batch that fails or never arrives changes nothing.

#include "../testsupport/scripted_transport.h"

#include "zelvorantcore/protocol/api_def.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QJsonArray>

class ScriptedWorker : public ScriptedTransport
{
public:
    static inline const QString RUN_STEPS = QStringLiteral("RUN_STEPS");
    static inline const QString GET_WS_STATE = QStringLiteral("GET_WS_STATE");
    static inline const QString GET_DF = QStringLiteral("GET_DF");

    explicit ScriptedWorker(const QString &csv_path) : _wsm(std::make_shared<WorksheetManager>())
    {
        const OPResult loaded = _wsm->load(std::make_shared<LocalFileConnConf>(csv_path));
        if (!loaded.success)
            qFatal("the worker cannot load its data: %s", qPrintable(loaded.full_text()));
    }

    // The next state polls answer "busy" this many times.
    void set_busy_polls(int polls)
    {
        QMutexLocker lock(&_model_mutex);
        _busy_polls = polls;
    }
    StepList recipe() const
    {
        QMutexLocker lock(&_model_mutex);
        return _wsm->ws->step_list;
    }
    DataFrame::Ptr data() const
    {
        QMutexLocker lock(&_model_mutex);
        return _wsm->ws->df.get();
    }

    QJsonObject exchange(const WebsClient &webs_client, const QJsonObject &request) override
    {
        QJsonObject answer = ScriptedTransport::exchange(webs_client, request);
        if (!OPResult::from_json(answer.value(QStringLiteral("op_result")).toObject()).success)
            return answer;
        const QString type = request.value(QStringLiteral("request_type")).toString();
        QMutexLocker lock(&_model_mutex);
        if (type == RUN_STEPS) {
            const StepList steps = steps_from_json(request.value(QStringLiteral("step_dict_list")).toArray(),
                                                   CodeTrust::TRUSTED);
            QStringList refused;
            for (const OPResult &result : _wsm->run_step_list(steps, request.value(QStringLiteral("reset_steps")).toBool())) {
                if (!result.success)
                    refused << result.msg;
            }
            if (!refused.isEmpty())
                return failed_answer(refused.join(QLatin1Char('\n')));
        } else if (type == GET_WS_STATE) {
            if (!answer.contains(QStringLiteral("busy")))
                answer.insert(QStringLiteral("busy"), _busy_polls > 0);
            _busy_polls = std::max(0, _busy_polls - 1);
            if (!answer.contains(QStringLiteral("step_dict_list")))
                answer.insert(QStringLiteral("step_dict_list"), steps_to_json(_wsm->ws->step_list));
        } else if (type == GET_DF && !answer.contains(QStringLiteral("df"))) {
            DataFrame::Ptr df = _wsm->ws->df.get();
            const QJsonValue size = request.value(QStringLiteral("sample_size_app"));
            if (size.isDouble())
                df = df->head(size.toInteger());
            answer.insert(QStringLiteral("df"), df_to_json(*df));
        }
        return answer;
    }

private:
    mutable QMutex _model_mutex;
    WorksheetManagerPtr _wsm;
    int _busy_polls = 0;
};
