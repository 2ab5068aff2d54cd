#pragma once

// Code that reproduces a worksheet's recipe without the client, written by a Cloud Worker into
// <home>/exports/<export name>/: a pandas script (the Python library template, runnable as
// "python3 <worksheet>.py --output result.csv"), a Jupyter notebook, and an Airflow DAG file that
// runs the library's worksheets in the order of the graph of joined worksheets. The steps run
// through the helpers of py/zlv_steps.py, copied into every generated file so that it needs
// nothing but pandas.

#include "zelvorantcore/protocol/api_def_models.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>

class WorkerService;
class WorksheetManager;

// The answer to a code generation request for the worksheet of a worker slot (null: the slot
// has none).
QJsonObject handle_codegen_request(WorkerService &service, const std::shared_ptr<WorksheetManager> &wsm,
                                   const GenerateCodeRequest &request);

// True for a graph text made of worksheet names, ", ", " >> ", "[" and "]" only.
bool is_valid_dag_flow(const QString &dag_flow);
