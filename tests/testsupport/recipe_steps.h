#pragma once

// Recipes as tests write them and read them back, and the requests that send them to a worker.
#include "zelvorantcore/protocol/api_def.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/steps.h"

#include <QStringList>

// A first step that loads `conf`.
StepPtr load_step(const ConnConfPtr &conf);
// A first step that loads the worker's file at `worker_path`.
StepPtr load_step(const QString &worker_path);

// The request that runs `steps` on a worker, in place of its recipe unless `reset` is false.
RunStepsRequest run_steps(const StepList &steps, bool reset = true);
// Runs `steps` on the worker behind `client`, in place of its recipe.
OPResult run_steps(const WebsClientPtr &client, const StepList &steps);

// The type names of `steps`, in order.
QStringList step_types(const StepList &steps);
