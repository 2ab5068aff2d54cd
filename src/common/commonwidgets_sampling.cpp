/*
 * Lets the user set how many rows are sampled, by which technique and, in the dialog, with which
 * engine. SamplingSettingsWidget and AdvancedSettingsDialog share one scheme: an edit changes the
 * SamplingSettings object, and _apply_data then writes the settings back into the fields. These
 * write-backs block the signals of the count and percentage fields, or they would be taken for new
 * edits, while a change of technique is let through to its handler. Typed counts go through
 * parse_row_count first. The widget opens the dialog on a copy of its settings and adopts that
 * copy when the user accepts.
 */
#include "common/commonwidgets_sampling.h"

#include "foundation/modalseam.h"
#include "foundation/shared.h"
#include "common/commonwidgets_forms.h"
#include "platformbase/iconbank.h"
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/base/number_util.h"
#include "zelvorantcore/sheets/ws.h"

#include <QSignalBlocker>
#include <QToolTip>

namespace SamplingText {

// Works from the right, so a new comma does not move the positions still to come: 1234567 becomes
// 1234,567 and then 1,234,567. The minus sign comes off first, or -123456 would turn into
// -,123,456. Cutting it from the text instead of negating the number also works for the smallest
// qint64.
QString group_thousands(qint64 number)
{
    const bool negative = number < 0;
    QString digits = QString::number(number);
    if (negative)
        digits.remove(0, 1);
    for (qsizetype pos = digits.size() - 3; pos > 0; pos -= 3)
        digits.insert(pos, QLatin1Char(','));
    return negative ? QLatin1Char('-') + digits : digits;
}

// Commas may stand anywhere, so 1,0000 is read as 10000. Other characters that are not ASCII
// digits, such as a sign, a space or a decimal point, make the text no count: -5 is NotACount, not
// OutOfRange. The count is written only for Valid, so callers must look at the result first.
RowCountParse parse_row_count(const QString &text, qint64 minimum, qint64 *count)
{
    QString digits = text;
    digits.remove(QLatin1Char(','));
    if (digits.isEmpty())
        return RowCountParse::NotACount;
    for (const QChar c : digits)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return RowCountParse::NotACount;
    // Leading zeros say nothing about the size; the digits after them do.
    while (digits.size() > 1 && digits.front() == QLatin1Char('0'))
        digits.remove(0, 1);
    // Fifteen digits fit in a qint64, so the conversion below cannot overflow. The zeros have to
    // be gone by now: fourteen zeros followed by 12 make 16 characters but mean 12.
    if (digits.size() > 15)
        return RowCountParse::OutOfRange;
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok);
    if (!ok || value > MAX_TYPED_ROW_COUNT || value < minimum)
        return RowCountParse::OutOfRange;
    *count = value;
    return RowCountParse::Valid;
}

QString out_of_range_message(qint64 minimum)
{
    return QStringLiteral("Enter a row count from %1 to %2.")
        .arg(group_thousands(minimum), group_thousands(MAX_TYPED_ROW_COUNT));
}

}

using SamplingText::group_thousands;
using SamplingText::RowCountParse;

// A sample of no rows in the client is no sample; on a Cloud Worker 0 means all rows.
static constexpr qint64 MIN_APP_ROWS = 1;
static constexpr qint64 MIN_NODE_ROWS = 0;

// Reads the count typed into field; a count out of range is refused at the field itself (the
// user goes on typing) and reported as such.
static RowCountParse read_typed_count(const QString &text, QWidget *field, qint64 minimum,
                                      WidgetAnimator &animator, qint64 *count)
{
    const RowCountParse parsed = SamplingText::parse_row_count(text, minimum, count);
    const QString message = SamplingText::out_of_range_message(minimum);
    // The comparison makes sure that only the range message is cleared; any other tooltip on the
    // field stays.
    if (parsed != RowCountParse::OutOfRange && field->toolTip() == message)
        field->setToolTip(QString());
    if (parsed == RowCountParse::OutOfRange) {
        field->setToolTip(message);
        QToolTip::showText(field->mapToGlobal(QPoint(0, field->height())), message, field);
        // Stacked highlights would restore each other's frame; one at a time.
        const QString frame = QStringLiteral("border: 1px solid red");
        if (!field->styleSheet().contains(frame))
            animator.set_animation_to_widget(field, frame);
    }
    // NotACount gets no mark here because its meaning depends on the field: the app count fields
    // ignore it, while the node combo box takes it as all rows.
    return parsed;
}

static QString bold_html(const QString &text)
{
    return QStringLiteral("<html><head/><body><p><span style=\" font-weight:600;\">") + text
           + QStringLiteral("</span></p></body></html>");
}

// AdvancedSettingsDialog

AdvancedSettingsDialog::AdvancedSettingsDialog(QWidget *parent, SamplingSettingsPtr sampling_settings)
    : ZLVDialog(parent)
    , ui(std::make_unique<Ui::FormSamplingadvancedBase>())
    , _sampling_settings(sampling_settings ? std::move(sampling_settings)
                                           : std::make_shared<SamplingSettings>())
{
    // The order matters. Filling the combo boxes makes their first entry current, and with the
    // handlers already connected that would overwrite the technique and engine in the settings.
    // _apply_data comes after connecting, so a technique taken from the settings passes through
    // its handler.
    ui->setupUi(this);
    setWindowIcon(icons.settings_icon);
    _create_ui();
    _create_event_handlers();
    _apply_data();
    ui->run_steps_only_on_cloud_checkbox->setChecked(_sampling_settings->run_steps_only_on_cloud);
    adjustSize();
}

AdvancedSettingsDialog::~AdvancedSettingsDialog() = default;

// The checkbox has no handler, so its state reaches the settings only through this call; the other
// fields write theirs while the dialog is open. The returned pointer is shared and outlives the
// dialog.
SamplingSettingsPtr AdvancedSettingsDialog::selected_sampling_settings()
{
    _sampling_settings->run_steps_only_on_cloud = ui->run_steps_only_on_cloud_checkbox->isChecked();
    return _sampling_settings;
}

void AdvancedSettingsDialog::_create_ui()
{
    QComboBox *technique = ui->sampling_technique_combobox;
    // These captions are also the stored values: the handler saves the visible text and findText
    // looks for it, so changing a caption here would break both.
    technique->addItem(icons.sampling_all_icon, QString::fromLatin1(SamplingSettings::ALL));
    technique->addItem(icons.sampling_top_icon, QString::fromLatin1(SamplingSettings::TOP));
    technique->addItem(icons.sampling_random_icon, QString::fromLatin1(SamplingSettings::RANDOM));
    technique->addItem(icons.sampling_bottom_icon, QString::fromLatin1(SamplingSettings::BOTTOM));

    const std::pair<const char *, ZLVEng> engines[] = {
        {"Auto", ZLVEng::AUTO},     {"Pandas", ZLVEng::PANDAS},           {"DASK", ZLVEng::DASK},
        {"RAPIDS", ZLVEng::RAPIDS}, {"RAPIDS+DASK", ZLVEng::RAPIDS_DASK}, {"Spark", ZLVEng::SPARK}};
    for (const auto &[text, eng] : engines)
        ui->engine_combo_box->addItem(QString::fromLatin1(text), int(eng));

    ui->read_rows_node_combo->addItem(QStringLiteral("All"), QStringLiteral("All"));
}

void AdvancedSettingsDialog::_create_event_handlers()
{
    connect(ui->button_box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ui->button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(ui->read_percentage_app_spin_box, &QSpinBox::valueChanged, this,
            &AdvancedSettingsDialog::_read_percentage_value_changed);
    connect(ui->read_rows_app_line_edit, &QLineEdit::textChanged, this,
            &AdvancedSettingsDialog::_read_rows_app_line_edit_value_changed);
    connect(ui->read_rows_node_combo, &QComboBox::currentTextChanged, this,
            &AdvancedSettingsDialog::_read_rows_node_combo_value_changed);
    connect(ui->engine_combo_box, &QComboBox::currentIndexChanged, this,
            &AdvancedSettingsDialog::_engine_changed);
    connect(ui->sampling_technique_combobox, &QComboBox::currentIndexChanged, this,
            &AdvancedSettingsDialog::_sampling_technique_changed);
    connect(ui->run_steps_only_on_cloud_help_button, &QToolButton::clicked, this,
            [this] { _on_help_button(ui->run_steps_only_on_cloud_help_button); });
}

// Can be re-entered: setting the technique fires its handler, which calls _apply_data again. This
// ends because a combo box signals only a real change, so once it agrees with the settings the
// same index is set silently.
void AdvancedSettingsDialog::_apply_data()
{
    _apply_data_to_sampling_technique();
    _apply_data_to_engine();
    _apply_data_to_sample_size_app();
    _apply_data_to_sample_size_node();
    _apply_data_to_percentage_spin_box();
    _apply_data_to_total_rows_label();
    _apply_data_to_file_size();
}

void AdvancedSettingsDialog::_apply_data_to_sampling_technique()
{
    // Exact and case-sensitive; a change runs _sampling_technique_changed at once.
    const int index = ui->sampling_technique_combobox->findText(_sampling_settings->sampling_technique);
    if (index > -1)
        ui->sampling_technique_combobox->setCurrentIndex(index);
}

void AdvancedSettingsDialog::_apply_data_to_engine()
{
    if (!_sampling_settings->engine)
        return;
    const int index = ui->engine_combo_box->findData(int(*_sampling_settings->engine));
    if (index > -1)
        ui->engine_combo_box->setCurrentIndex(index);
}

void AdvancedSettingsDialog::_apply_data_to_sample_size_app()
{
    // Without the blocker, setText would run the typing handler, which would take the displayed
    // count for a typed one and call _apply_data again. An unset size leaves the text alone.
    const QSignalBlocker blocker(ui->read_rows_app_line_edit);
    if (_sampling_settings->sample_size_app)
        ui->read_rows_app_line_edit->setText(group_thousands(*_sampling_settings->sample_size_app));
}

void AdvancedSettingsDialog::_apply_data_to_sample_size_node()
{
    const QSignalBlocker blocker(ui->read_rows_node_combo);
    if (_sampling_settings->sample_size_node)
        ui->read_rows_node_combo->setCurrentText(group_thousands(*_sampling_settings->sample_size_node));
}

void AdvancedSettingsDialog::_apply_data_to_percentage_spin_box()
{
    const QSignalBlocker blocker(ui->read_percentage_app_spin_box);
    ui->read_percentage_app_spin_box->setValue(_sampling_settings->sample_size_app_percentage);
}

void AdvancedSettingsDialog::_apply_data_to_total_rows_label()
{
    // Rows that were counted are shown as counted; only an estimate is rounded and marked.
    if (_sampling_settings->total_rows_exact && _sampling_settings->total_rows > 0) {
        ui->estimated_total_rows_label->setText(bold_html(group_thousands(_sampling_settings->total_rows)));
        return;
    }
    const qint64 readable = NumberUtil::round_number_to_readable_number(_sampling_settings->total_rows);
    ui->estimated_total_rows_label->setText(bold_html(QLatin1Char('~') + group_thousands(readable)));
}

void AdvancedSettingsDialog::_apply_data_to_file_size()
{
    ui->file_size_label->setText(bold_html(TextUtil::bytes_to_text(_sampling_settings->total_size_in_bytes)));
}

void AdvancedSettingsDialog::_sampling_technique_changed()
{
    _sampling_settings->change_with_sampling_technique(_get_selected_sampling_technique());
    _apply_data();
}

void AdvancedSettingsDialog::_engine_changed()
{
    if (const std::optional<int> eng = _get_selected_engine())
        _sampling_settings->engine = ZLVEng(*eng);
}

void AdvancedSettingsDialog::_read_percentage_value_changed()
{
    _sampling_settings->change_with_percentage(ui->read_percentage_app_spin_box->value());
    _apply_data();
}

void AdvancedSettingsDialog::_read_rows_app_line_edit_value_changed()
{
    // Runs on each change of the text. While the field is empty or out of range, the settings keep
    // the last valid count; a valid one is stored and the fields are written again, with commas in
    // the counts.
    qint64 count = 0;
    if (read_typed_count(ui->read_rows_app_line_edit->text(), ui->read_rows_app_line_edit,
                         MIN_APP_ROWS, widget_animator, &count) != RowCountParse::Valid)
        return;
    _sampling_settings->change_with_sample_size_app(count, false);
    _apply_data();
}

void AdvancedSettingsDialog::_read_rows_node_combo_value_changed()
{
    qint64 count = 0;
    switch (read_typed_count(ui->read_rows_node_combo->currentText(), ui->read_rows_node_combo,
                             MIN_NODE_ROWS, widget_animator, &count)) {
    case RowCountParse::NotACount:
        // "All", or anything that is no count, means every row.
        _sampling_settings->change_with_sample_size_node(_sampling_settings->total_rows, false);
        // Returns without _apply_data, which would put a grouped number in place of the word All
        // or of a half-typed text.
        return;
    case RowCountParse::OutOfRange:
        return;
    case RowCountParse::Valid:
        break;
    }
    _sampling_settings->change_with_sample_size_node(count, false);
    _apply_data();
}

void AdvancedSettingsDialog::_on_help_button(QToolButton *btn_clicked)
{
    alertbox.information(btn_clicked->toolTip(), {.title = QStringLiteral("Help")});
}

QString AdvancedSettingsDialog::_get_selected_sampling_technique() const
{
    return ui->sampling_technique_combobox->currentText();
}

std::optional<int> AdvancedSettingsDialog::_get_selected_engine() const
{
    const QVariant data = ui->engine_combo_box->currentData();
    // Nothing selected gives an invalid QVariant, and toInt would turn that into 0, which could
    // pass for an engine.
    if (!data.isValid())
        return std::nullopt;
    return data.toInt();
}

// SamplingSettingsWidget

SamplingSettingsWidget::SamplingSettingsWidget(QWidget *parent)
    : SamplingSettingsWidget(parent, std::make_shared<SamplingSettings>())
{
}

SamplingSettingsWidget::SamplingSettingsWidget(QWidget *parent, SamplingSettingsPtr sampling_settings)
    : QWidget(parent)
    , ui(std::make_unique<Ui::FormSamplingBase>())
    , icons(icons_glbl())
    , _sampling_settings(std::move(sampling_settings))
{
    ui->setupUi(this);
    QComboBox *technique = ui->sampling_technique_combobox;
    // Each entry has an upper-case key beside its caption. _apply_data_to_sampling_technique
    // upper-cases the setting and searches the keys, so Top, TOP and top all find the second
    // entry, while the caption is what gets stored.
    technique->addItem(icons.sampling_all_icon, QStringLiteral("All"), QStringLiteral("ALL"));
    technique->addItem(icons.sampling_top_icon, QStringLiteral("Top"), QStringLiteral("TOP"));
    technique->addItem(icons.sampling_random_icon, QStringLiteral("Random"), QStringLiteral("RANDOM"));
    technique->addItem(icons.sampling_bottom_icon, QStringLiteral("Bottom"), QStringLiteral("BOTTOM"));
    // Set before the handlers are connected, so 10,000 is only displayed and not written to the
    // settings; initialize replaces it when the settings hold a count.
    ui->read_rows_app_line_edit->setText(group_thousands(10000));
    _create_event_handlers();
    // initialize ends by showing the panel, so hide has to come after it. With null settings it
    // returns at once, and the fields stay unfilled until a later call.
    initialize(_sampling_settings);
    hide();
}

SamplingSettingsWidget::~SamplingSettingsWidget() = default;

// Keeps the caller's object, not a copy, so edits in the panel show up there too. A null pointer
// is ignored and the earlier settings stay.
void SamplingSettingsWidget::initialize(SamplingSettingsPtr sampling_settings)
{
    if (!sampling_settings)
        return;
    _sampling_settings = std::move(sampling_settings);
    _apply_data();
    // Called outright because the combo box sends no signal when the technique is already the
    // current entry, as All is at first. The row field would then stay enabled and the percentage
    // would not be set to 100.
    _sampling_technique_changed();
    display();
}

void SamplingSettingsWidget::display()
{
    show();
}

SamplingSettingsPtr SamplingSettingsWidget::get_selected_sampling_settings() const
{
    return _sampling_settings;
}

void SamplingSettingsWidget::_create_event_handlers()
{
    connect(ui->read_rows_app_line_edit, &QLineEdit::textChanged, this,
            &SamplingSettingsWidget::_row_count_value_changed);
    connect(ui->read_percentage_app_spin_box, &QSpinBox::valueChanged, this,
            &SamplingSettingsWidget::_read_percentage_value_changed);
    connect(ui->sampling_technique_combobox, &QComboBox::currentTextChanged, this,
            &SamplingSettingsWidget::_sampling_technique_changed);
    connect(ui->advanced_settings_push_button, &QPushButton::clicked, this,
            &SamplingSettingsWidget::_advanced_settings_clicked);
}

void SamplingSettingsWidget::_sampling_technique_changed()
{
    // A panel built without settings has nothing to edit until initialize.
    if (!_sampling_settings)
        return;
    const QString technique = _get_selected_sampling_technique();
    _sampling_settings->sampling_technique = technique;
    if (technique.toUpper() == QLatin1String("ALL")) {
        ui->read_rows_app_line_edit->setEnabled(false);
        // Not blocked: a change reaches the settings through the percentage handler.
        ui->read_percentage_app_spin_box->setValue(100);
    } else {
        ui->read_rows_app_line_edit->setEnabled(true);
    }
}

QString SamplingSettingsWidget::_get_selected_sampling_technique() const
{
    return ui->sampling_technique_combobox->currentText();
}

void SamplingSettingsWidget::_advanced_settings_clicked()
{
    if (!_sampling_settings)
        return;
    // The dialog writes into its settings while it is open, so it gets a copy, which is simply
    // dropped on Cancel. On accept the copy replaces the panel's object, so a pointer fetched
    // earlier no longer follows later edits and has to be fetched again.
    auto copy = std::make_shared<SamplingSettings>(*_sampling_settings);
    AdvancedSettingsDialog dialog(this, copy);
    if (ModalSeam::exec(&dialog) != QDialog::Accepted)
        return;
    _sampling_settings = dialog.selected_sampling_settings();
    _apply_data();
}

// Lists only what departs from the plain case. With 50000 rows for the node, 10000 for the app and
// engine AUTO the text is "{ Read Rows in Node: 50000 }"; with equal counts and AUTO there is
// none.
std::optional<QString> SamplingSettingsWidget::_get_advanced_settings_description_text() const
{
    QStringList description_list;
    const SamplingSettings &settings = *_sampling_settings;
    if (settings.sample_size_node && settings.sample_size_app
        && *settings.sample_size_node > *settings.sample_size_app)
        description_list.append(QStringLiteral("Read Rows in Node: ")
                                + QString::number(*settings.sample_size_node));
    if (settings.engine && *settings.engine != ZLVEng::AUTO)
        description_list.append(QStringLiteral("Engine : ") + zlv_eng_name(*settings.engine));
    if (description_list.isEmpty())
        return std::nullopt;
    return QStringLiteral("{ ") + description_list.join(QStringLiteral(", ")) + QStringLiteral(" }");
}

void SamplingSettingsWidget::_row_count_value_changed()
{
    if (!_sampling_settings)
        return;
    qint64 count = 0;
    if (read_typed_count(ui->read_rows_app_line_edit->text(), ui->read_rows_app_line_edit,
                         MIN_APP_ROWS, widget_animator, &count) != RowCountParse::Valid)
        return;
    _sampling_settings->change_with_sample_size_app(count, false);
    _apply_data();
}

void SamplingSettingsWidget::_read_percentage_value_changed()
{
    if (!_sampling_settings)
        return;
    _sampling_settings->change_with_percentage(ui->read_percentage_app_spin_box->value());
    _apply_data();
}

// Needs settings that are not null, which its callers check. The technique goes first because its
// handler may change the percentage, and the later steps then show the result.
void SamplingSettingsWidget::_apply_data()
{
    _apply_data_to_sampling_technique();
    _apply_data_to_sample_size_app();
    _apply_data_to_percentage_spin_box();
    _apply_description_text();
}

void SamplingSettingsWidget::_apply_data_to_sampling_technique()
{
    const int found_index =
        ui->sampling_technique_combobox->findData(_sampling_settings->sampling_technique.toUpper());
    if (found_index > -1)
        ui->sampling_technique_combobox->setCurrentIndex(found_index);
}

void SamplingSettingsWidget::_apply_data_to_sample_size_app()
{
    if (!_sampling_settings->sample_size_app)
        return;
    const QSignalBlocker blocker(ui->read_rows_app_line_edit);
    ui->read_rows_app_line_edit->setText(group_thousands(*_sampling_settings->sample_size_app));
}

void SamplingSettingsWidget::_apply_data_to_percentage_spin_box()
{
    const QSignalBlocker blocker(ui->read_percentage_app_spin_box);
    ui->read_percentage_app_spin_box->setValue(_sampling_settings->sample_size_app_percentage);
}

void SamplingSettingsWidget::_apply_description_text()
{
    // No description means an empty text, so an earlier one does not linger once the engine is
    // back on AUTO.
    ui->selected_advanced_settings_description_label->setText(
        _get_advanced_settings_description_text().value_or(QString()));
}
