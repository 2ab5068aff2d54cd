#pragma once

#include <QList>
#include <QPointer>
#include <QString>

#include <memory>
#include <utility>

class ExportCodeThread;
class IsAirflowDagActiveThread;
class WSTab;
class WorksheetManager;

// The worksheet page's code export: the Deploy command, which writes code for the chosen engines
// and templates on the page's Cloud Worker together with the flow of the worksheets it joins,
// and afterwards opens what was written in notebooks and the pipeline page once Airflow knows
// the pipeline. Owned by its page, driven through the page's commands. GUI thread only.
class CodeExport
{
public:
    explicit CodeExport(WSTab &page);
    CodeExport(const CodeExport &) = delete;
    CodeExport &operator=(const CodeExport &) = delete;

    void on_export_code();

    // The flow of joined worksheets that must run before the worksheet `ws_uuid`, written with
    // worksheet identities; empty when that worksheet takes no part. Throws ZLVError on joins
    // deeper than 500 (worksheets that join each other).
    static QString generate_dag_flow(const QList<std::shared_ptr<WorksheetManager>> &wsm_list, const QString &ws_uuid,
                                     bool parent = true, int iter_count = 0);
    // The worksheets the flow names, upstream first, and the flow with their code-friendly names.
    static std::pair<QList<std::shared_ptr<WorksheetManager>>, QString>
    get_final_dag_flow_details(const QList<std::shared_ptr<WorksheetManager>> &active_wsm_list,
                               const QString &dag_flow_with_uuids);

    QPointer<ExportCodeThread> export_code_thread;
    QPointer<IsAirflowDagActiveThread> is_airflow_dag_active_thread;

private:
    friend class WSTab;

    void _on_export_code_finished();
    void _display_exported_code();
    void _on_open_node_file_with_notebook(const QString &path, bool use_simple_mode);
    void _open_airflow(const QString &dag_id);
    void _is_airflow_dag_active_finished();

    WSTab &_page;
};
