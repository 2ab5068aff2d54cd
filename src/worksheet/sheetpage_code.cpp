// The worksheet page's code export and the pages it opens (CodeExport).
#include "sheetpage.h"

#include "codeexport.h"

void WSTab::on_export_code() { code_export().on_export_code(); }
QString WSTab::_generate_dag_flow(const QList<std::shared_ptr<WorksheetManager>> &wsm_list, const QString &ws_uuid,
                                  bool parent, int iter_count)
{
    return CodeExport::generate_dag_flow(wsm_list, ws_uuid, parent, iter_count);
}
std::pair<QList<std::shared_ptr<WorksheetManager>>, QString>
WSTab::_get_final_dag_flow_details(const QList<std::shared_ptr<WorksheetManager>> &active_wsm_list,
                                   const QString &dag_flow_with_uuids)
{
    return CodeExport::get_final_dag_flow_details(active_wsm_list, dag_flow_with_uuids);
}
void WSTab::_on_export_code_finished() { code_export()._on_export_code_finished(); }
void WSTab::_display_exported_code() { code_export()._display_exported_code(); }
void WSTab::_on_open_node_file_with_notebook(const QString &path, bool use_simple_mode)
{
    code_export()._on_open_node_file_with_notebook(path, use_simple_mode);
}
void WSTab::_open_airflow(const QString &dag_id) { code_export()._open_airflow(dag_id); }
void WSTab::_is_airflow_dag_active_finished() { code_export()._is_airflow_dag_active_finished(); }
