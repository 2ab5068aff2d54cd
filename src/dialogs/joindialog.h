#pragma once

// Joins the worksheet of the calling page (left) with another open worksheet (right): the
// right worksheet, a key column on each side and, in the advanced options, the suffix for
// overlapping names and the summary column. Notes tell which data of the right worksheet the
// join reads. The caller reads the form's widgets after an accepted exec(); every list's
// "Please Select" carries no data. GUI thread only.

#include "common/commonwidgets_dialog.h"

#include "forms/ui_form_join.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

class WorksheetManager;

class JoinDialog : public ZLVDialog
{
    Q_OBJECT

public:
    static inline const QString PLEASE_SELECT = QStringLiteral("Please Select");
    static inline const QString HELP_URL = ZLVDocsPageUrl::DOCS + QStringLiteral("join/");

    JoinDialog(QWidget *parent, const QString &tab_name, const QList<std::shared_ptr<WorksheetManager>> &wsm_list,
               const std::optional<QString> &selected_col_name = std::nullopt);
    ~JoinDialog() override;

    // A page name of 20 characters or more is cut to its first 20 and "..".
    static QString display_name(const QString &tab_name);

    // Whether the advanced options are open: the button's arrow points down.
    bool advanced_options_on() const;
    void _on_advanced_button();
    void _on_help_button();

    std::unique_ptr<Ui::FormJoin> ui;
    const QList<std::shared_ptr<WorksheetManager>> wsm_list;
    const QString tab_name;
    const QString tab_name_to_display;
    bool left_wsm_is_on_node = false;

private:
    void _left_column_changed();
    void _right_worksheet_changed();
};
