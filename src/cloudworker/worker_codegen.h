#pragma once

// Code that reproduces a worksheet's recipe without the client, written by a Cloud Worker into
// <home>/exports/<export name>/: a pandas script (the Python library template, runnable as
// "python3 <worksheet>.py --output result.csv"), a Jupyter notebook, and an Airflow DAG file that
// runs the library's worksheets in the order of the graph of joined worksheets. The steps run
// through the helpers of py/zlv_steps.py, copied into every generated file so that it needs
// nothing but pandas.

#include "worker_dask.h"

#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/protocol/api_def_models.h"
#include "zelvorantcore/sheets/steps.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class WorkerService;
class WorksheetManager;

// The answer to a code generation request for the worksheet of a worker slot (null: the slot
// has none), whose engine is `sheet_engine` (null: the in-process engine). With the DASK engine
// (or RAPIDS_DASK, run as DASK) the code is a dask.dataframe program in the same templates.
QJsonObject handle_codegen_request(WorkerService &service, const std::shared_ptr<WorksheetManager> &wsm,
                                   const GenerateCodeRequest &request, const EngConfPtr &sheet_engine = {});

// Fetches a source that a Dask program cannot read itself (a bucket's keys, a query's rows) for
// one run: writes its rows as frame files and answers their path (the folder and the files'
// stem); `frame` gets the rows.
using SourceFetch = std::function<QString(const ConnConf &source, DataFrame::Ptr &frame)>;

// The recipe as the Dask program the worker runs itself: the exported script, whose run()
// returns the result as a Dask frame, and whose SQL steps run on each partition through
// `worker_program`; sources other than files are read through `fetch`. Throws UserError for a
// step Dask cannot run, naming it and the engine.
QString dask_worker_program(WorkerService &service, const StepList &recipe, const DataFrame::Ptr &as_read,
                            ZLVEng engine, const worker_dask::Settings &dask, const QString &worker_program,
                            const SourceFetch &fetch = {});

// True for a graph text made of worksheet names, ", ", " >> ", "[" and "]" only.
bool is_valid_dag_flow(const QString &dag_flow);
