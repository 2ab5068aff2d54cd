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

class WorkerService;
class WorksheetManager;

// The answer to a model build request of a worker slot: starts the build, reports its progress
// or aborts it. `wsm` is the slot's worksheet, null when the slot has none.
QJsonObject create_model(WorkerService &service, const QString &worker_id, const std::shared_ptr<WorksheetManager> &wsm,
                         const CreateModelRequest &request);
// Builds that a worker process started on `home` and that ended with it, killed or crashed,
// are marked failed with the reason, so that the client hears how they ended. Once, at start.
void fail_interrupted_builds(const QString &home);
// The answer to a model registration.
QJsonObject register_model(const RegisterModelRequest &request);

// The time a model build may take before it is stopped as failed; one hour unless the worker is
// configured otherwise. Once, at start.
void set_build_time_limit(qint64 seconds);

// Lets the worker's recipe steps predict with models inside this service's home. Once, at start.
void register_worker_model_steps(const WorkerService &service);

// The folder of the Python helpers the worker runs, and the text of one of them (throws ZLVError
// when it is missing).
QString worker_python_folder();
QString read_worker_python(const QString &file_name);
