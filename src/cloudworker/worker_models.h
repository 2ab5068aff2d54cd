#pragma once

// Model builds and prediction on a Cloud Worker. A build runs scikit-learn in a Python process of
// its own (py/zlv_model.py beside the worker program), started by the first CREATE_MODEL request
// of a worker slot; later requests of the slot read its progress and its log from a byte offset.
// A build has a time limit, and its process ends with the worker.
// The model goes to <home>/models/<short name>/<version>/. Prediction steps (NODE_PREDICT) load a
// saved model's configuration from the home and run in the worker's Python runner.

#include "zelvorantcore/protocol/api_def_models.h"

#include <QJsonObject>
#include <QString>

#include <memory>

class Step;
class WorkerService;
class WorksheetManager;

// The answer to a model build request of a worker slot: starts the build, reports its progress
// or aborts it. `wsm` is the slot's worksheet, null when the slot has none.
QJsonObject create_model(WorkerService &service, const QString &worker_id, const std::shared_ptr<WorksheetManager> &wsm,
                         const CreateModelRequest &request);
// Builds that a worker process started on `home` and that ended with it, killed or crashed,
// are marked failed with the reason, so that the client hears how they ended. Once, at start.
void fail_interrupted_builds(const QString &home);
// The worker's own model registry: every model a build saved in <home>/models is registered
// under its model name, its versions numbered from 1 in build order; registrations (stage and
// time) are recorded in <home>/models/registry.json. Addresses
// "models:/<name>/<version|production|staging|latest>" name its versions.
// The answer to a model registration: records the built model of `model_dir`.
QJsonObject register_model(const WorkerService &service, const RegisterModelRequest &request);
// The models whose names hold the search text (plain substring, any letter case).
QJsonObject search_models(const WorkerService &service, const SearchModelsRequest &request);
// A model version's configuration with its signature, and the worksheet saved at its build.
QJsonObject get_model_meta(const WorkerService &service, const GetModelMetaRequest &request);
// Why run addresses ("runs:/...") are refused: this registry has models, not runs.
QString run_addresses_unavailable();
// The configuration file (real path) of the model version an address names; throws UserError.
QString resolve_model_address(const QString &home, const QString &address);
// Whether a prediction step names its model by a registry address rather than a path, and the
// real path of the model configuration it uses either way (throws UserError).
bool predicts_by_address(const Step &step);
QString predict_model_conf_path(const WorkerService &service, const Step &step);

// The time a model build may take before it is stopped as failed; one hour unless the worker is
// configured otherwise. Once, at start.
void set_build_time_limit(qint64 seconds);

// Lets the worker's recipe steps predict with models inside this service's home. Once, at start.
void register_worker_model_steps(const WorkerService &service);

// The folder of the Python helpers the worker runs, and the text of some of them as one program:
// each module after those it imports, its imports of them left out. Throws ZLVError when one is
// missing or comes before a module it imports.
QString worker_python_folder();
QString read_worker_python(const QStringList &modules);
