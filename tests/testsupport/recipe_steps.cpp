#include "recipe_steps.h"

#include "zelvorantcore/protocol/api_manager.h"

StepPtr load_step(const ConnConfPtr &conf)
{
    return make_step(StepType::LOAD, {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(conf)}});
}

StepPtr load_step(const QString &worker_path)
{
    return load_step(std::make_shared<NodeFileConnConf>(worker_path));
}

RunStepsRequest run_steps(const StepList &steps, bool reset)
{
    RunStepsRequest request;
    request.step_dict_list = steps_to_json(steps);
    request.reset_steps = reset;
    return request;
}

OPResult run_steps(const WebsClientPtr &client, const StepList &steps)
{
    return api_manager_glbl().get_op_result(run_steps(steps), client);
}

QStringList step_types(const StepList &steps)
{
    QStringList names;
    for (const StepPtr &step : steps)
        names << step->step_type.name();
    return names;
}
