/*
 * Lets the user load a model, map its features to worksheet columns and name the column for the
 * predictions. A model comes either from a local .conf file, parsed at once, or from MLflow,
 * fetched by a background job whose answer is dropped if the address has changed meanwhile. Both
 * paths end by filling model_conf and _loaded_path, rebuilding one grid row per feature and
 * preselecting similar column names. model_conf is the central state: monostate means nothing is
 * loaded, and its type tells a local model from an MLflow one. OK checks that state, accepts and
 * hands the dialog to on_dialog_ok, which can read the choices from it.
 */
#include "predictdialog.h"
#include "forms/ui_form_predict.h"

#include "modelsearchdialog.h"
#include "forms/ui_form_modelsearch.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "foundation/shared.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPixmap>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUuid>

GetModelMetaThread::GetModelMetaThread(QObject *parent, std::shared_ptr<WorksheetManager> wsm_, QString uri,
                                       std::optional<QString> tracking_uri, std::function<void()> on_finished_,
                                       QString success, QString error)
    : ZLVThread(parent, std::move(on_finished_), std::move(success), std::move(error)), wsm(std::move(wsm_)),
      model_uri(std::move(uri)), mlflow_tracking_uri(std::move(tracking_uri))
{
}

// Leaves its outcome in the job's fields for _get_model_meta_finished to read. A failed request
// sets only op_result. A successful one without a configuration leaves model_conf empty, which the
// dialog reports as missing metadata, while a configuration that is not a JSON object raises an
// error.
void GetModelMetaThread::_run()
{
    GetModelMetaRequest request;
    request.mlflow_tracking_uri = mlflow_tracking_uri;
    request.model_uri = model_uri;
    const auto response = wsm->api_manager.get_response(request, wsm->webs_client);
    op_result = response->op_result;
    if (!op_result.success)
        return;
    if (response->model_config_json && !response->model_config_json->isEmpty()) {
        const QJsonDocument doc = QJsonDocument::fromJson(response->model_config_json->toUtf8());
        if (!doc.isObject())
            throw ZLVError(QStringLiteral("The Cloud Worker described the model in a form that cannot be read."));
        model_conf = ModelConfig::from_json(doc.object());
    }
    if (response->prepare_ws_b64)
        prepare_ws_binary = response->prepare_ws_b64->toUtf8();
}

PredictDialog::PredictDialog(QWidget *parent, std::shared_ptr<WorksheetManager> wsm_, int tab_id,
                             QStringList columns, OnDialogOk on_ok, std::optional<QString> tracking_uri)
    : ZLVDialog(parent), ui(std::make_unique<Ui::Form_predict>())
{
    ui->setupUi(this);
    const QPixmap header(QStringLiteral(":/rc/img/toolbar/wizard.png"));
    if (!header.isNull())
        ui->header_img_label->setPixmap(header.scaled(50, 50, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    wsm = std::move(wsm_);
    parent_tab_id = tab_id;
    arr_all_columns = std::move(columns);
    on_dialog_ok = std::move(on_ok);
    mlflow_tracking_uri = std::move(tracking_uri);
    // OK is checked before the dialog closes: a model must be loaded.
    disconnect(ui->buttonBox, nullptr, this, nullptr);
    // These connections must come after the disconnect above, which removes all links from the
    // button box to this dialog and would take them away too.
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &PredictDialog::_on_ok);
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, &PredictDialog::_on_cancel);
    ui->model_details_frame->hide();
    _resize_dialog();
    connect(ui->model_location_combo, &QComboBox::currentTextChanged, this,
            &PredictDialog::_model_location_combo_changed);
    // Called by hand because the combo got its first entry before the connection existed; this
    // sets the label, the placeholder and the empty state for it.
    _model_location_combo_changed();
    connect(ui->load_model_button, &QPushButton::clicked, this, &PredictDialog::_load_model_details);
    connect(ui->pick_model_path_tool_button, &QToolButton::clicked, this, &PredictDialog::_pick_model_path);
    // A model loaded from one path never goes out with another: editing the path drops it.
    connect(ui->model_path_line_edit, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (has_loaded_model() && text != _loaded_path)
            _forget_model();
    });
    connect(ui->open_model_ws_button, &QPushButton::clicked, this, &PredictDialog::_on_open_model_ws);
    ui->open_model_ws_button->hide();
    // The form's sample row is hidden and then taken out of the grid, because feature rows are
    // placed from grid row 0 and would share its cells.
    for (QWidget *w : {static_cast<QWidget *>(ui->temp_field_name_label), static_cast<QWidget *>(ui->temp_param_combo),
                       static_cast<QWidget *>(ui->temp_field_help)})
        w->hide();
    for (QWidget *w : {static_cast<QWidget *>(ui->temp_field_name_label), static_cast<QWidget *>(ui->temp_param_combo),
                       static_cast<QWidget *>(ui->temp_field_help)})
        ui->params_grid_layout->removeWidget(w);
    GetModelServicesThread::ask(this, wsm, [this](const ModelServices &answer) { _apply_model_services(answer); });
}

// Until an answer is applied, model_services stays empty and the placeholder offers run addresses.
// The placeholder is rewritten only for an MLflow location, since a local one shows a different
// hint.
void PredictDialog::_apply_model_services(const ModelServices &services)
{
    model_services = services;
    if (is_mlflow_location())
        ui->model_path_line_edit->setPlaceholderText(_mlflow_placeholder());
}

// Run addresses count as offered while nothing is known about the services; only an answer with a
// non-empty run_addresses_unavailable withdraws them.
bool PredictDialog::_run_addresses_offered() const
{
    return !model_services || model_services->run_addresses_unavailable.isEmpty();
}

QString PredictDialog::_mlflow_placeholder() const
{
    return _run_addresses_offered() ? QStringLiteral("Model or run URI. You can click [...] to search")
                                    : QStringLiteral("Model URI. You can click [...] to search");
}

PredictDialog::~PredictDialog() = default;

// The location is recognised by a piece of the combo's visible text, ignoring case, so rewording
// the entries in the form can change which loading path is taken.
bool PredictDialog::is_mlflow_location() const
{
    return ui->model_location_combo->currentText().toLower().contains(QLatin1String("mlflow"));
}

bool PredictDialog::is_s3_location() const
{
    return ui->model_location_combo->currentText().toLower().contains(QLatin1String("s3"));
}

bool PredictDialog::has_loaded_model() const
{
    return !std::holds_alternative<std::monostate>(model_conf);
}

// A request to open the MLflow UI skips both checks, as it needs neither a model nor a column.
// Otherwise a missing model or a refused column replacement keeps the dialog open.
void PredictDialog::_on_ok()
{
    if (!open_mlflow_ui && !has_loaded_model()) {
        alertbox.error(QStringLiteral("Please load a model first."), {.user_error = true});
        return;
    }
    if (!open_mlflow_ui && !_may_write_predicted_column())
        return;
    // Accepted first, so the callback runs with the dialog's result already set and reads the
    // selections from the object it is given.
    accept();
    if (on_dialog_ok)
        on_dialog_ok(*this);
}

// A typed name wins and is used exactly as typed, without trimming. With an empty field, a local
// model whose configuration names \"churn\" gives \"churn\"; a local model without a name, and any
// MLflow model, gives \"prediction\".
QString PredictDialog::predicted_column_name() const
{
    const QString typed = ui->predicted_label_name_line_edit->text();
    if (!typed.isEmpty())
        return typed;
    // What the worksheet page and the Cloud Worker put in place of an empty name.
    if (is_mlflow_location())
        return QStringLiteral("prediction");
    const auto *conf = std::get_if<ModelConfParser>(&model_conf);
    return conf && !conf->predicted_label_name.isEmpty() ? conf->predicted_label_name : QStringLiteral("prediction");
}

bool PredictDialog::_may_write_predicted_column()
{
    const QString name = predicted_column_name();
    // The comparison is exact and respects case: with a column \"Price\", the name \"price\"
    // raises no question.
    if (!arr_all_columns.contains(name))
        return true;
    // The worksheet's own values are not replaced unasked.
    const auto answer = alertbox.question(
        QStringLiteral("The worksheet already has a column \"%1\": the predictions would replace its values.\n\n"
                       "Replace the values of \"%1\" with the predictions?")
            .arg(name),
        {.title = QStringLiteral("Replace column"), .buttons = MsgBox::Yes | MsgBox::No, .default_button = MsgBox::No});
    if (answer == MsgBox::Yes)
        return true;
    // After a refusal the name is focused and selected, so typing replaces it at once.
    ui->predicted_label_name_line_edit->setFocus();
    ui->predicted_label_name_line_edit->selectAll();
    return false;
}

void PredictDialog::_on_cancel()
{
    reject();
}

// Returns the dialog to the state with nothing loaded. The configuration, its text, the packed
// worksheet and the path are dropped together, so that no part of one model can be combined with
// another. The details frame is hidden before resizing because the size depends on whether it is
// shown.
void PredictDialog::_forget_model()
{
    model_conf = std::monostate();
    model_conf_data.reset();
    prepare_ws_binary.reset();
    _loaded_path.clear();
    _clean_model_details_widgets();
    features_list.clear();
    features_types_list.clear();
    features_help_list.clear();
    ui->model_details_frame->hide();
    _resize_dialog();
}

void PredictDialog::_model_location_combo_changed()
{
    // A path for one kind of location means nothing for the other. Clearing it may already drop a
    // loaded model through textChanged; the explicit call below also covers the case where none
    // was loaded.
    ui->model_path_line_edit->clear();
    _forget_model();
    if (is_mlflow_location()) {
        ui->model_path_label->setText(QStringLiteral("Model URI:"));
        ui->model_path_line_edit->setPlaceholderText(_mlflow_placeholder());
    } else {
        ui->model_path_label->setText(QStringLiteral("Model path:"));
        ui->model_path_line_edit->setPlaceholderText(QStringLiteral("Please enter model path on your computer"));
    }
}

// For MLflow the pick only fills in the address, such as models:/sales/3, and the user still has
// to load it. For a local file the pick loads the model straight away.
void PredictDialog::_pick_model_path()
{
    if (is_mlflow_location()) {
        SearchModelsDialog search(parent_widget, wsm, mlflow_tracking_uri, model_services);
        if (ModalSeam::exec(&search) != QDialog::Accepted)
            return;
        if (search.open_mlflow_ui) {
            // The search window can end with a wish to open the MLflow UI instead of a chosen
            // model. The flag has to be set before _on_ok, which would otherwise ask for a loaded
            // model.
            open_mlflow_ui = true;
            _on_ok();
            return;
        }
        const QString version = search.ui->v_to_use_combo->currentText();
        if (search.selected_model && !search.selected_model->isEmpty() && !version.isEmpty())
            ui->model_path_line_edit->setText(QStringLiteral("models:/") + *search.selected_model + QLatin1Char('/') +
                                              version);
        return;
    }
    const QStringList files = ModalSeam::get_open_file_names(this, QStringLiteral("Open File"),
                                                             last_used_folder.value_or(QString()),
                                                             QStringLiteral("AI/ML model configuration file (*.conf)"));
    if (files.isEmpty()) {
        _resize_dialog();
        return;
    }
    ui->model_path_line_edit->setText(files.front());
    _load_model_details();
    last_used_folder = QFileInfo(files.front()).absolutePath();
}

// Each check that fails returns before model_conf is touched, so reloading an unchanged path that
// has become unreadable keeps the model read earlier.
void PredictDialog::_load_model_details()
{
    if (is_mlflow_location()) {
        _load_mlflow_model_meta();
        return;
    }
    const QString path = ui->model_path_line_edit->text();
    if (!QFileInfo::exists(path)) {
        _resize_dialog();
        alertbox.error(QStringLiteral("File doesn't exist. \n") + path, {.user_error = true});
        return;
    }
    if (!path.toLower().endsWith(QLatin1String(".conf"))) {
        _resize_dialog();
        alertbox.error(QStringLiteral("Please select a model configuration (.conf) file."), {.user_error = true});
        return;
    }
    // Both the text and its reading change together, and only after a good parse.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        popup_error(QStringLiteral("The model configuration %1 cannot be read.").arg(path), file.errorString());
        return;
    }
    const QString text = QString::fromLocal8Bit(file.readAll());
    // readAll() returns whatever it got even when reading breaks off, so the error state is
    // checked before the text is parsed.
    if (file.error() != QFileDevice::NoError) {
        popup_error(QStringLiteral("The model configuration %1 cannot be read.").arg(path), file.errorString());
        return;
    }
    try {
        ModelConfParser parsed(path, text);
        model_conf_data = text;
        model_conf = std::move(parsed);
    } catch (const ZLVError &e) {
        alertbox.error(QStringLiteral("Could not parse model .conf file."), {.details = e.message(), .user_error = true});
        return;
    }
    // Set before the display step, which may still reject the model and clears this path again
    // through _forget_model.
    _loaded_path = path;
    _display_model();
}

void PredictDialog::_load_mlflow_model_meta()
{
    const QString uri = ui->model_path_line_edit->text().trimmed();
    if (uri.isEmpty()) {
        if (_run_addresses_offered())
            alertbox.information(QStringLiteral("Please provide an MLflow model URI like one of the below, or click [...] "
                                                "to search.\n\nmodels:/ model name / model version\nruns:/ run id /model"));
        else
            alertbox.information(QStringLiteral("Please provide an MLflow model URI like the below, or click [...] to "
                                                "search.\n\nmodels:/ model name / model version"));
        return;
    }
    if (get_model_meta_thread && get_model_meta_thread->in_progress()) {
        alertbox.information(QStringLiteral("Still working on getting model information. Please try in a moment."));
        return;
    }
    ui->load_model_button->setEnabled(false);
    // The untrimmed text is kept, because the answer is later compared with the field as it
    // stands. The request itself uses the trimmed address.
    _requested_path = ui->model_path_line_edit->text();
    // No owner: the job deletes itself when its thread has ended; the dialog hears of it only
    // while it exists.
    auto *job = new GetModelMetaThread(nullptr, wsm, uri, core_conf.mlflow__db_conn_str());
    job->on_finished = [self = QPointer<PredictDialog>(this), job] {
        if (self)
            self->_get_model_meta_finished(job);
    };
    connect(job, &QThread::finished, job, &QObject::deleteLater, Qt::QueuedConnection);
    get_model_meta_thread = job;
    job->start();
}

// Takes over the job's results on the dialog's side. It reads the job directly, so it must run
// while the job still exists.
void PredictDialog::_get_model_meta_finished(GetModelMetaThread *job)
{
    // Enabled before any check, so that each early return below leaves the user able to try again.
    ui->load_model_button->setEnabled(true);
    if (!job->op_result.success) {
        popup_op_result(job->op_result);
        return;
    }
    // An answer about an address the user has changed (or a location left) since is not shown.
    if (!is_mlflow_location() || ui->model_path_line_edit->text() != _requested_path)
        return;
    if (!job->model_conf || job->model_conf->model_name.isEmpty()) {
        alertbox.error(QStringLiteral("Could not load AI model metadata from Mlflow."));
        return;
    }
    // Stored before the display step, which looks at it to decide whether to show the button that
    // opens the model's worksheet.
    prepare_ws_binary = job->prepare_ws_binary;
    _display_mlflow_model(*job->model_conf);
}

// No count means that no details are shown. Otherwise the height grows by 30 per feature up to
// ten: 0 features give 280, 3 give 370, and 10 or 25 both give 580.
QSize PredictDialog::dialog_size(std::optional<qsizetype> feature_count)
{
    if (!feature_count)
        return {600, 180};
    return {600, 280 + 30 * int(std::min<qsizetype>(*feature_count, 10))};
}

void PredictDialog::_resize_dialog()
{
    std::optional<qsizetype> count;
    // isVisibleTo asks whether the frame would show once the dialog does, so it also works in the
    // constructor, where isVisible would still be false.
    if (ui->model_details_frame->isVisibleTo(this)) {
        // A local model is counted from its own configuration, because _display_model resizes
        // before it has copied the names to features_list.
        if (const auto *local = std::get_if<ModelConfParser>(&model_conf))
            count = local->features_list.size();
        else if (std::holds_alternative<ModelConfig>(model_conf))
            count = features_list.size();
    }
    resize(dialog_size(count));
}

// Removes the rows but leaves the feature name, type and help lists to the caller. The three
// widget lists run in parallel, and value() yields null where an entry is absent.
void PredictDialog::_clean_model_details_widgets()
{
    ui->open_model_ws_button->hide();
    for (qsizetype i = 0; i < feature_label_list.size(); ++i) {
        QLabel *label = feature_label_list[i];
        QComboBox *combo = feature_combo_list.value(i);
        QLabel *help = feature_help_label_list.value(i);
        for (QWidget *w : {static_cast<QWidget *>(label), static_cast<QWidget *>(combo), static_cast<QWidget *>(help)}) {
            if (!w)
                continue;
            w->hide();
            // The old widgets leave the grid at once, since new rows may be put into the same
            // cells before the deferred deletion happens.
            ui->params_grid_layout->removeWidget(w);
            // Hidden rows are of no further use; they go with the next turn of the event loop.
            w->deleteLater();
        }
    }
    feature_label_list.clear();
    feature_combo_list.clear();
    feature_help_label_list.clear();
}

// Adds one row per entry of features_list to an already cleaned grid: name, column choice and
// optional help. Row i and entry i of each widget list belong to feature i, an order that matching
// and get_selected_features rely on.
void PredictDialog::_display_features()
{
    const qsizetype count = features_list.size();
    for (qsizetype i = 0; i < count; ++i) {
        const QString feature = features_list[i];
        const QString help = features_help_list.value(i);
        auto *label = new QLabel(ui->model_details_frame);
        label->setObjectName(QStringLiteral("feature_label_%1").arg(i));
        QSizePolicy fixed = fixed_size_policy;
        fixed.setHeightForWidth(label->sizePolicy().hasHeightForWidth());
        label->setSizePolicy(fixed);
        label->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
        label->setText(feature + QStringLiteral(" : "));
        label->setToolTip(help);
        feature_label_list << label;
        ui->params_grid_layout->addWidget(label, int(i), 0, 1, 1, Qt::AlignRight | Qt::AlignVCenter);

        auto *combo = new QComboBox(ui->model_details_frame);
        combo->setObjectName(QStringLiteral("feature_combo_%1").arg(i));
        fix_dark_mode(combo);
        // The first entry is empty and becomes the current one, so a feature without a match
        // starts with no column chosen.
        combo->addItem(QString());
        combo->addItems(arr_all_columns);
        fixed = fixed_size_policy;
        fixed.setHeightForWidth(combo->sizePolicy().hasHeightForWidth());
        combo->setSizePolicy(fixed);
        feature_combo_list << combo;
        ui->params_grid_layout->addWidget(combo, int(i), 1, 1, 1, Qt::AlignLeft | Qt::AlignVCenter);

        if (help.isEmpty()) {
            // A null entry keeps the help list aligned with the other two; without it, later help
            // labels would be paired with the wrong rows.
            feature_help_label_list << nullptr;
            continue;
        }
        auto *help_label = new QLabel(ui->model_details_frame);
        help_label->setObjectName(QStringLiteral("field_help_label_%1").arg(i));
        QSizePolicy expanding = h_expanding_size_policy;
        expanding.setHeightForWidth(help_label->sizePolicy().hasHeightForWidth());
        help_label->setSizePolicy(expanding);
        help_label->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
        help_label->setText(help);
        help_label->setWordWrap(true);
        feature_help_label_list << help_label;
        ui->params_grid_layout->addWidget(help_label, int(i), 2, 1, 1, Qt::AlignLeft | Qt::AlignVCenter);
    }
}

// Shows a fetched model. An outer signature that is not a JSON object stops the display, whereas
// missing or unreadable inputs only give a model without feature rows.
void PredictDialog::_display_mlflow_model(const ModelConfig &config)
{
    // The signature is read whole before anything on show changes.
    QStringList names;
    QStringList types;
    if (config.model_signature_json && !config.model_signature_json->isEmpty()) {
        QJsonParseError error;
        const QJsonDocument outer = QJsonDocument::fromJson(config.model_signature_json->toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !outer.isObject()) {
            popup_error(QStringLiteral("The model's signature cannot be read."),
                        error.error != QJsonParseError::NoError ? error.errorString() : QStringLiteral("no JSON object"));
            return;
        }
        // The inputs are JSON text inside a JSON string and need a second parse. For example,
        // {\"inputs\": \"[{\\\"name\\\":\\\"age\\\",\\\"type\\\":\\\"long\\\"}]\"} gives the name
        // age and the type long.
        const QJsonValue inputs_text = outer.object().value(QStringLiteral("inputs"));
        const QJsonDocument inputs = QJsonDocument::fromJson(inputs_text.toString().toUtf8());
        if (!inputs_text.isString() || !inputs.isArray())
            logger.debug(QStringLiteral("Could not read model signature"));
        // An input without its name or its type ends the reading; the ones before it stay.
        for (const QJsonValue &input : inputs.array()) {
            const QJsonObject fields = input.toObject();
            const QJsonValue name = fields.value(QStringLiteral("name"));
            if (!name.isString() || !fields.contains(QStringLiteral("type"))) {
                logger.debug(QStringLiteral("Could not read model signature"));
                break;
            }
            names << name.toString();
            types << fields.value(QStringLiteral("type")).toString();
        }
    }
    model_conf = config;
    _loaded_path = ui->model_path_line_edit->text();
    ui->model_name_label->setText(config.model_name);
    ui->model_description_label->setText(config.model_desc.value_or(QString()));
    ui->predicted_label_name_line_edit->setText(config.target);
    // This also hides the worksheet button, so it must come before the test that may show the
    // button again.
    _clean_model_details_widgets();
    features_list = names;
    features_types_list = types;
    features_help_list.clear();
    if (prepare_ws_binary && !prepare_ws_binary->isEmpty())
        ui->open_model_ws_button->show();
    _display_features();
    ui->model_details_frame->show();
    _fuzzy_match_features();
    // The dialog keeps the size it has: the rows scroll inside it.
}

void PredictDialog::_display_model()
{
    const auto *conf = std::get_if<ModelConfParser>(&model_conf);
    if (!conf)
        return;
    // An empty text means that the configuration is usable; anything else is the reason shown to
    // the user.
    const QString error = conf->verify_model_conf();
    ui->model_details_frame->setVisible(error.isEmpty());
    _resize_dialog();
    if (!error.isEmpty()) {
        // Nothing that cannot be used stays loaded.
        const QString path = conf->path;
        // This replaces the value in model_conf and so destroys the object conf points to. The
        // path was copied beforehand, and conf must not be used after this call.
        _forget_model();
        alertbox.error(QStringLiteral("Could not parse model .conf file. \n") + error + QLatin1Char('.'),
                       {.details = path});
        return;
    }
    ui->model_name_label->setText(conf->name);
    QString desc = conf->desc;
    if (!conf->contact.isEmpty())
        desc += QStringLiteral("\nContact: ") + conf->contact;
    ui->model_description_label->setText(desc);
    ui->predicted_label_name_line_edit->setText(conf->predicted_label_name);
    _clean_model_details_widgets();
    features_list = conf->features_list;
    features_help_list = conf->features_help_list;
    features_types_list.clear();
    _display_features();
    _fuzzy_match_features();
}

// Pairs features with columns greedily: the highest remaining score is taken first, and each
// feature and each column is used at most once. The result holds a column index per feature, or -1
// where nothing fits. With scores {0.9, 0.8} and {0.85, 0.7}, feature 0 takes column 0; 0.85 and
// 0.8 are then passed over because a side is taken, and 0.7 gives column 1 to feature 1.
QList<int> PredictDialog::match_features(const QStringList &features, const QStringList &columns)
{
    QList<int> chosen(features.size(), -1);
    if (features.isEmpty() || columns.isEmpty())
        return chosen;
    std::vector<std::vector<double>> score(size_t(features.size()), std::vector<double>(size_t(columns.size())));
    for (qsizetype i = 0; i < features.size(); ++i) {
        const QString key = features[i].toLower();
        for (qsizetype j = 0; j < columns.size(); ++j)
            score[size_t(i)][size_t(j)] = TextUtil::fuzzy_search(key, columns[j].toLower());
    }
    std::vector<bool> feature_done(size_t(features.size()), false);
    std::vector<bool> column_done(size_t(columns.size()), false);
    qsizetype features_left = features.size();
    qsizetype columns_left = columns.size();
    for (int iteration = 0;;) {
        double best = 0;
        qsizetype bi = -1;
        qsizetype bj = -1;
        for (qsizetype i = 0; i < features.size(); ++i) {
            for (qsizetype j = 0; j < columns.size(); ++j) {
                // The strict comparison lets the first pair win a tie, in feature order and then
                // column order. Starting from 0 also keeps used pairs, marked -1, from being found
                // again.
                if (score[size_t(i)][size_t(j)] > best) {
                    best = score[size_t(i)][size_t(j)];
                    bi = i;
                    bj = j;
                }
            }
        }
        // A score of exactly 0.6 still counts; once the best one left is lower, no later pair can
        // pass.
        if (bi < 0 || best < 0.6)
            break;
        // Marked as used even when the pair is then skipped; otherwise the next pass would find
        // the same pair again.
        score[size_t(bi)][size_t(bj)] = -1;
        if (!feature_done[size_t(bi)] && !column_done[size_t(bj)]) {
            chosen[bi] = int(bj);
            feature_done[size_t(bi)] = true;
            column_done[size_t(bj)] = true;
            --features_left;
            --columns_left;
        }
        if (features_left == 0 || columns_left == 0)
            break;
        // Skipped pairs cost a pass too, and each pass scans the whole table, so the cap bounds
        // the work on wide worksheets. Features not reached by then stay at -1.
        if (++iteration > 10000)
            break;
    }
    return chosen;
}

// Must run after _display_features, which creates the combos. Rows without a match keep their
// empty entry, and the user can change any suggestion.
void PredictDialog::_fuzzy_match_features()
{
    const QList<int> chosen = match_features(features_list, arr_all_columns);
    for (qsizetype i = 0; i < chosen.size() && i < feature_combo_list.size(); ++i) {
        if (chosen[i] >= 0)
            feature_combo_list[i]->setCurrentText(arr_all_columns[chosen[i]]);
    }
}

// Unpacks the worksheet that came with an MLflow model into a temporary file and asks the
// application to open it. Each failing step reports and returns, so nothing is opened unless the
// whole file was written.
void PredictDialog::_on_open_model_ws()
{
    const auto *config = std::get_if<ModelConfig>(&model_conf);
    if (!config || !prepare_ws_binary || prepare_ws_binary->isEmpty()) {
        popup_error(QStringLiteral("Could not retrieve worksheet"));
        return;
    }
    // Line breaks may split the text; anything else that is not Base64 is refused.
    QByteArray text = *prepare_ws_binary;
    // Line breaks have to go first, because the strict decoding below stops at any character
    // outside the Base64 alphabet.
    text.replace('\n', QByteArray()).replace('\r', QByteArray());
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        popup_error(QStringLiteral("The model's worksheet came in a form that cannot be read."));
        return;
    }
    const QString folder = CoreDef::TEMP_FOLDER();
    if (!QDir().mkpath(folder)) {
        popup_error(QStringLiteral("The temporary folder %1 cannot be made.").arg(folder));
        return;
    }
    // A new UUID in each name keeps repeated openings from overwriting a file that an earlier one
    // may still use.
    const QString path = QDir(folder).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces) +
                                               QLatin1String(CoreDef::APP_FILE_TYPE));
    QSaveFile file(path);
    // QSaveFile puts the file under its final name only at commit(), so a failed write leaves no
    // partial worksheet there.
    if (!file.open(QIODevice::WriteOnly) || file.write(*decoded) < 0 || !file.commit()) {
        popup_error(QStringLiteral("The model's worksheet could not be written to %1.").arg(path), file.errorString());
        return;
    }
    appstatus.signal_registry->on_open_sheetpage(path, config->model_name + QStringLiteral(" data prep"), false);
}

// One entry per feature, in the order of features_list; an empty string marks a feature with no
// column chosen.
QStringList PredictDialog::get_selected_features() const
{
    QStringList selected;
    for (const QComboBox *combo : feature_combo_list)
        selected << combo->currentText();
    return selected;
}
