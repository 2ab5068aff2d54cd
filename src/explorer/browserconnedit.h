#pragma once

#include "browserdefs.h"

#include "common/commonwidgets_dialog.h"
#include "zelvorantcore/base/core_def.h"

#include <QList>
#include <QMap>
#include <QString>

#include <memory>
#include <optional>

class CloudRegion;
class ConnConf;
class QComboBox;
class QCheckBox;
class QLineEdit;
class RelationalConnConf;
class S3ConnConf;
namespace Ui {
class FormBrowserSqlconn;
class FormBrowserS3conn;
}

// The common part of the connection dialogs: region, name, read-only flag and navigation path,
// and the four getters the explorer panel reads once exec() reported acceptance. An edit starts
// from the stored connection, so nothing the dialog does not show changes.
class Exp2ConnDialogBase : public ZLVDialog
{
    Q_OBJECT

public:
    QString get_conn_name() const;
    std::shared_ptr<CloudRegion> get_region() const;
    std::optional<QString> get_tree_path() const;
    bool get_can_write() const;
    virtual std::shared_ptr<ConnConf> get_conn_conf() const = 0;

    void accept() override;

protected:
    Exp2ConnDialogBase(QWidget *parent, const QList<std::shared_ptr<CloudRegion>> &regions, DefinedConnectionPtr edit_conn);
    // Fills the shared rows; called by the kinds once their form is set up.
    void _bind_common(QComboBox *region_combo, QLineEdit *name_edit, QCheckBox *readonly_check, QLineEdit *tree_path_edit);
    // The first input error, or empty.
    virtual QString _validate() const;

    QList<std::shared_ptr<CloudRegion>> _regions;
    DefinedConnectionPtr _edit_conn;
    QComboBox *_region_combo = nullptr;
    QLineEdit *_name_edit = nullptr;
    QCheckBox *_readonly_check = nullptr;
    QLineEdit *_tree_path_edit = nullptr;
};

// A relational connection: one row per field of the kind that the dialog shows, in the kind's
// order; fields without a row keep their stored (or default) values.
class Exp2RelationalConnDialog : public Exp2ConnDialogBase
{
    Q_OBJECT

public:
    Exp2RelationalConnDialog(QWidget *parent, const QList<std::shared_ptr<CloudRegion>> &regions, ZLVConn kind,
                             DefinedConnectionPtr edit_conn = {});
    ~Exp2RelationalConnDialog() override;

    std::shared_ptr<ConnConf> get_conn_conf() const override;

    ZLVConn kind;
    std::unique_ptr<Ui::FormBrowserSqlconn> ui;
    // The field edits by field name.
    QMap<QString, QLineEdit *> field_edits;

protected:
    QString _validate() const override;

private:
    std::shared_ptr<RelationalConnConf> _base_conf;
};

// An object-storage (S3) connection: bucket, keys and the AWS region of the bucket.
class Exp2S3ConnDialog : public Exp2ConnDialogBase
{
    Q_OBJECT

public:
    Exp2S3ConnDialog(QWidget *parent, const QList<std::shared_ptr<CloudRegion>> &regions,
                     DefinedConnectionPtr edit_conn = {});
    ~Exp2S3ConnDialog() override;

    std::shared_ptr<ConnConf> get_conn_conf() const override;

    std::unique_ptr<Ui::FormBrowserS3conn> ui;
    // Empty for the provider's own endpoint.
    QLineEdit *s3_endpoint_edit = nullptr;

protected:
    QString _validate() const override;

private:
    std::shared_ptr<S3ConnConf> _base_conf;
};

// The dialog for a kind of connection: relational kinds and S3; none for other kinds.
std::unique_ptr<Exp2ConnDialogBase> create_conn_dialog(QWidget *parent, const QList<std::shared_ptr<CloudRegion>> &regions,
                                                       ZLVConn kind, DefinedConnectionPtr edit_conn = {});
