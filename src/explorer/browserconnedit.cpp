#include "browserconnedit.h"

#include "browserforms.h"

#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/sheets/api_base.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

#include "foundation/alertbox.h"

namespace {

const QString PLEASE_SELECT = QStringLiteral("Please select");

} // namespace

Exp2ConnDialogBase::Exp2ConnDialogBase(QWidget *parent, const QList<std::shared_ptr<CloudRegion>> &regions,
                                       DefinedConnectionPtr edit_conn)
    : ZLVDialog(parent), _regions(regions), _edit_conn(std::move(edit_conn))
{
}

void Exp2ConnDialogBase::_bind_common(QComboBox *region_combo, QLineEdit *name_edit, QCheckBox *readonly_check,
                                      QLineEdit *tree_path_edit)
{
    _region_combo = region_combo;
    _name_edit = name_edit;
    _readonly_check = readonly_check;
    _tree_path_edit = tree_path_edit;
    // Room for host names and file paths.
    setMinimumWidth(480);
    _region_combo->addItem(PLEASE_SELECT);
    for (const auto &region : _regions)
        _region_combo->addItem(region->long_name.isEmpty() ? region->name : region->long_name);
    if (_regions.size() == 1)
        _region_combo->setCurrentIndex(1);
    if (_edit_conn) {
        for (int index = 0; index < _regions.size(); ++index)
            if (_edit_conn->region && _regions[index]->hash_key() == _edit_conn->region->hash_key())
                _region_combo->setCurrentIndex(index + 1);
        // A connection stays in its region: moving it would leave a copy behind.
        _region_combo->setEnabled(false);
        _name_edit->setText(_edit_conn->name);
        _readonly_check->setChecked(!_edit_conn->can_write);
        _tree_path_edit->setText(_edit_conn->tree_path);
    }
}

QString Exp2ConnDialogBase::get_conn_name() const
{
    return _name_edit->text().trimmed();
}

std::shared_ptr<CloudRegion> Exp2ConnDialogBase::get_region() const
{
    const int index = _region_combo->currentIndex() - 1;
    return index >= 0 && index < _regions.size() ? _regions[index] : nullptr;
}

std::optional<QString> Exp2ConnDialogBase::get_tree_path() const
{
    const QString path = _tree_path_edit->text().trimmed();
    return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
}

bool Exp2ConnDialogBase::get_can_write() const
{
    return !_readonly_check->isChecked();
}

QString Exp2ConnDialogBase::_validate() const
{
    if (!get_region())
        return QStringLiteral("Please select a cloud region.");
    if (get_conn_name().isEmpty())
        return QStringLiteral("Please enter a name for the connection.");
    // The tree reads "/" as a folder; folders come from the navigation path.
    if (get_conn_name().contains(QLatin1Char('/')))
        return QStringLiteral("A connection's name cannot hold \"/\". Use the navigation path to place it in folders.");
    return {};
}

void Exp2ConnDialogBase::accept()
{
    const QString error = _validate();
    if (!error.isEmpty()) {
        alertbox.error(error, {.user_error = true});
        return;
    }
    ZLVDialog::accept();
}

Exp2RelationalConnDialog::Exp2RelationalConnDialog(QWidget *parent, const QList<std::shared_ptr<CloudRegion>> &regions,
                                                   ZLVConn kind, DefinedConnectionPtr edit_conn)
    : Exp2ConnDialogBase(parent, regions, std::move(edit_conn)), kind(kind), ui(std::make_unique<Ui::FormBrowserSqlconn>())
{
    ui->setupUi(this);
    const ConnConfClass &conf_class = ConnConfClassFactory::get_conn_conf_class(kind);
    const auto stored = _edit_conn ? std::dynamic_pointer_cast<RelationalConnConf>(_edit_conn->conn_conf) : nullptr;
    // An edit starts from a copy of the stored configuration, so hidden fields and the stored
    // query stay as they were.
    _base_conf = stored ? std::static_pointer_cast<RelationalConnConf>(stored->clone()) : conf_class.create();
    _base_conf->conn_type = kind;
    setWindowTitle(QStringLiteral("%1 Connection").arg(zlv_conn_display_name(kind)));
    ui->conn_title_label->setText(zlv_conn_display_name(kind));
    ui->conn_img_label->clear();
    _bind_common(ui->region_combo, ui->conn_name_line_edit, ui->readonly_check, ui->conn_tree_path_line_edit);

    int row = 4;
    QLineEdit *first = nullptr;
    for (const ConnConfField &field : conf_class.fields) {
        if (!field.ui_map || !field.ui_map->auto_display)
            continue;
        const UIMap &map = *field.ui_map;
        auto *label = new QLabel((map.visible_name.isEmpty() ? field.name : map.visible_name) +
                                     (map.is_required ? QStringLiteral(" *:") : QStringLiteral(":")),
                                 this);
        label->setObjectName(QStringLiteral("dynamic_field_label_%1").arg(row));
        auto *edit = new QLineEdit(this);
        edit->setObjectName(QStringLiteral("dynamic_field_%1_%2").arg(field.name, QString::number(row)));
        if (map.is_password)
            edit->setEchoMode(QLineEdit::Password);
        if (!map.tip.isEmpty())
            edit->setToolTip(map.tip);
        if (!map.default_value.isEmpty())
            edit->setPlaceholderText(map.default_value);
        edit->setText(stored ? stored->field_text(field.name) : map.default_value);
        ui->gridLayout->addWidget(label, row, 0);
        ui->gridLayout->addWidget(edit, row, 1);
        field_edits.insert(field.name, edit);
        if (!first)
            first = edit;
        ++row;
    }
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("button_box"));
    ui->gridLayout->addWidget(buttons, row, 0, 1, 2);
    connect(buttons, &QDialogButtonBox::accepted, this, &Exp2RelationalConnDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &Exp2RelationalConnDialog::reject);
    if (first && !_edit_conn)
        first->setFocus();
    adjustSize();
}

Exp2RelationalConnDialog::~Exp2RelationalConnDialog() = default;

std::shared_ptr<ConnConf> Exp2RelationalConnDialog::get_conn_conf() const
{
    auto conf = std::static_pointer_cast<RelationalConnConf>(_base_conf->clone());
    for (auto it = field_edits.cbegin(); it != field_edits.cend(); ++it)
        conf->fields.insert(it.key(), it.value()->text());
    return conf;
}

QString Exp2RelationalConnDialog::_validate() const
{
    const QString error = Exp2ConnDialogBase::_validate();
    if (!error.isEmpty())
        return error;
    const OPResult result = get_conn_conf()->validate();
    return result.success ? QString() : result.msg;
}

Exp2S3ConnDialog::Exp2S3ConnDialog(QWidget *parent, const QList<std::shared_ptr<CloudRegion>> &regions,
                                   DefinedConnectionPtr edit_conn)
    : Exp2ConnDialogBase(parent, regions, std::move(edit_conn)), ui(std::make_unique<Ui::FormBrowserS3conn>())
{
    ui->setupUi(this);
    const auto stored = _edit_conn ? std::dynamic_pointer_cast<S3ConnConf>(_edit_conn->conn_conf) : nullptr;
    _base_conf = stored ? std::static_pointer_cast<S3ConnConf>(stored->clone()) : std::make_shared<S3ConnConf>();
    setWindowTitle(QStringLiteral("S3 Connection"));
    ui->conn_title_label->setText(QStringLiteral("S3"));
    ui->conn_img_label->clear();
    _bind_common(ui->region_combo, ui->conn_name_line_edit, ui->readonly_check, ui->conn_tree_path_line_edit);
    ui->aws_secret_key_edit->setEchoMode(QLineEdit::Password);
    // S3-compatible servers are reached through an address of their own, below the bucket.
    s3_endpoint_edit = new QLineEdit(this);
    s3_endpoint_edit->setObjectName(QStringLiteral("s3_endpoint_edit"));
    s3_endpoint_edit->setPlaceholderText(QStringLiteral("(Optional) S3-compatible server, e.g. http://127.0.0.1:9000"));
    auto *endpoint_label = new QLabel(QStringLiteral("Endpoint:"), this);
    ui->gridLayout->removeWidget(ui->button_box);
    ui->gridLayout->addWidget(endpoint_label, 8, 0);
    ui->gridLayout->addWidget(s3_endpoint_edit, 8, 1);
    ui->gridLayout->addWidget(ui->button_box, 9, 1);
    setTabOrder(ui->bucket_combo, s3_endpoint_edit);
    ui->aws_region_combo->addItem(PLEASE_SELECT, QString());
    // Every AWS region a bucket may be in, whatever regions the Cloud Workers run in.
    for (const auto &[name, long_name] : AWSRegion::all())
        ui->aws_region_combo->addItem(QStringLiteral("%1  [%2] ").arg(long_name, name), name);
    if (stored) {
        ui->aws_access_key_edit->setText(stored->aws_access_key_id);
        ui->aws_secret_key_edit->setText(stored->aws_secret_access_key);
        ui->bucket_combo->setCurrentText(stored->s3_bucket);
        s3_endpoint_edit->setText(stored->s3_endpoint_url);
        int index = ui->aws_region_combo->findData(stored->aws_region);
        // A region that is not listed stays what it was.
        if (index < 0 && !stored->aws_region.isEmpty()) {
            ui->aws_region_combo->addItem(stored->aws_region, stored->aws_region);
            index = ui->aws_region_combo->count() - 1;
        }
        ui->aws_region_combo->setCurrentIndex(std::max(index, 0));
    }
    if (!_edit_conn)
        ui->conn_name_line_edit->setFocus();
    connect(ui->button_box, &QDialogButtonBox::accepted, this, &Exp2S3ConnDialog::accept);
    connect(ui->button_box, &QDialogButtonBox::rejected, this, &Exp2S3ConnDialog::reject);
    adjustSize();
}

Exp2S3ConnDialog::~Exp2S3ConnDialog() = default;

std::shared_ptr<ConnConf> Exp2S3ConnDialog::get_conn_conf() const
{
    auto conf = std::static_pointer_cast<S3ConnConf>(_base_conf->clone());
    conf->aws_access_key_id = ui->aws_access_key_edit->text().trimmed();
    conf->aws_secret_access_key = ui->aws_secret_key_edit->text();
    conf->aws_region = ui->aws_region_combo->currentData().toString();
    conf->s3_bucket = ui->bucket_combo->currentText().trimmed();
    conf->s3_endpoint_url = s3_endpoint_edit->text().trimmed();
    return conf;
}

QString Exp2S3ConnDialog::_validate() const
{
    const QString error = Exp2ConnDialogBase::_validate();
    if (!error.isEmpty())
        return error;
    if (ui->bucket_combo->currentText().trimmed().isEmpty())
        return QStringLiteral("Please enter the bucket.");
    // The endpoint's own check.
    if (const OPResult checked = get_conn_conf()->validate(); !checked.success)
        return checked.msg;
    return {};
}

std::unique_ptr<Exp2ConnDialogBase> create_conn_dialog(QWidget *parent, const QList<std::shared_ptr<CloudRegion>> &regions,
                                                       ZLVConn kind, DefinedConnectionPtr edit_conn)
{
    if (kind == ZLVConn::S3)
        return std::make_unique<Exp2S3ConnDialog>(parent, regions, std::move(edit_conn));
    if (zlv_conn_is_relational(kind))
        return std::make_unique<Exp2RelationalConnDialog>(parent, regions, kind, std::move(edit_conn));
    return nullptr;
}
