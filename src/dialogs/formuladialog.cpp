/*
 * Builds a formula for a new column: the user picks a function, fills its parameters, and the
 * finished call goes into a formula text that can also be typed by hand. The parameter boxes are
 * the source of the call, both for insertion and for a live test on one row. Live tests run in a
 * thread pool and user Python runs on a thread of its own; both hand their results back to the
 * window's thread, which alone touches the widgets. A generation count drops answers that a newer
 * test has outdated. OK checks the formula and gathers the user functions it calls.
 */
#include "formuladialog.h"

#include "formuladialog_form.h"

#include "common/commonwidgets_editors.h"
#include "common/commonwidgets_highlighters.h"
#include "platformbase/iconbank.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/engine/python/pyrunner.h"
#include "zelvorantcore/sheets/steprun.h"
#include "zelvorantcore/sheets/steps.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDesktopServices>
#include <QEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextDocument>
#include <QThread>
#include <QTreeWidget>
#include <QUrl>

#include <algorithm>
#include <cmath>

// Stands in the result label of the function editor from construction until a run or a message
// replaces it.
const QString FormulaDialog::UDF_HINT = QStringLiteral(
    "Although you can code old school Python functions like: \n\ndef udf_my_function(i, j, k):\n\n"
    "We recommended you to define data types of parameters and the return value\n"
    "These are then used to hint the user for compatible types.\n\nSample:\n\n"
    "udf_xyz(i: int, j: float, k: bool) -> int:\n\n"
    "Supported types are:  int  float  str  bool  datetime\n\n"
    "For the rest of the types, you can leave data type empty (old school / dynamic)");

// Put into the editor when a new function is added. The constructor also measures its longest line
// to set the least width of the editor, so a longer line here widens the dialog.
const QString FormulaDialog::UDF_TEMPLATE = QStringLiteral(
    "def udf_my_sine(some_number: float) -> float:\n"
    "    \"\"\"\n"
    "    (Optional) Describe what the UDF does here\n"
    "    :param some_number: The number to calculate Sine of\n"
    "    :return: Sine of given number\n"
    "    \"\"\"\n"
    "    import math\n"
    "\n"
    "    return math.sin(some_number)");

namespace {

const QString TEST_USING_ROW = QStringLiteral("Test using row #");
const QString TEST = QStringLiteral("Test");

// The caption is what the tree shows, the category is what the catalogue's functions carry. Where
// the two differ, _handle_function_selection_change must translate the caption back, so a new pair
// that differs needs a case there as well.
struct Category
{
    QString caption;
    QString category;
};

// The order is relied upon: _populate_function_tree pairs entries with icons and tree items by
// index, and looks for built-in functions in the first five alone. The user-defined category must
// therefore stay at index 5.
const QList<Category> &categories()
{
    static const QList<Category> list = {
        {QStringLiteral("MATH"), QStringLiteral("MATH")},
        {QStringLiteral("TEXT"), QStringLiteral("TEXT")},
        {QStringLiteral("STATISTICS"), QStringLiteral("STATISTICS")},
        {QStringLiteral("DATE TIME"), QStringLiteral("DATETIME")},
        {QStringLiteral("LOGIC"), QStringLiteral("LOGIC")},
        {QStringLiteral("USER DEFINED (UDF)"), QStringLiteral("UDF")},
    };
    return list;
}

// A parameter box still showing one of its two prompts counts as unfilled, just like an empty one.
// The prompts are compared by their text, so neither can be given as a value.
bool has_value(const QString &text)
{
    return !text.isEmpty() && text != FormulaDialog::SELECT_OR_TYPE && text != FormulaDialog::SELECT_OR_TYPE_OPTIONAL;
}

// A decimal whole number, optionally signed, blanks around it allowed.
std::optional<qlonglong> read_row_number(const QString &text)
{
    static const QRegularExpression whole(QStringLiteral("^\\s*[+-]?\\d+\\s*$"));
    if (!whole.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    // The pattern sets no limit on length, so the conversion can still fail on a number beyond the
    // 64-bit range. That gives no value, the same as text that is not a number.
    const qlonglong n = text.trimmed().toLongLong(&ok);
    return ok ? std::optional<qlonglong>(n) : std::nullopt;
}

QString row_number_error(const QString &text)
{
    return QStringLiteral("ValueError: The row number must be a whole number, not '%1'.").arg(text);
}

// argument_text strips the minus signs and one point before asking, so a lone "-" or "." arrives
// here empty. Answering false for empty text makes such input a quoted text instead of a number.
bool all_digits(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar ch : text) {
        if (!ch.isDigit() && ch.category() != QChar::Number_Other)
            return false;
    }
    return true;
}

// Decimal digits of any script as ASCII digits; every other character unchanged.
QString ascii_digits(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar ch : text)
        out += ch.category() == QChar::Number_DecimalDigit ? QChar(u'0' + ch.digitValue()) : ch;
    return out;
}

// The exact decimal digits of a whole double (its magnitude), as the integer it is.
QString exact_whole_digits(double value)
{
    // frexp splits the value into a fraction from 0.5 up to 1 and a power of two, and 53 bits of
    // the fraction hold all of a double's precision. For 12 that is 0.75 and 4: the mantissa is
    // 0.75 * 2^53, the exponent becomes 4 - 53 = -49, and 49 shifts to the right leave 12.
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(value), &exponent);
    quint64 mantissa = quint64(std::ldexp(fraction, 53));
    exponent -= 53;
    for (; exponent < 0; ++exponent)
        mantissa >>= 1; // whole values only: the bits shifted out are 0
    QList<int> digits; // least significant first
    for (quint64 m = mantissa; m; m /= 10)
        digits << int(m % 10);
    // Values of 2^53 and more still need doubling, which can outgrow any integer type, so it is
    // done on the decimal digits with a carry. 2^54 starts as 2^52 with exponent 2 and is doubled
    // twice. Digits 6, 1 (for 16) become 2, 3 (for 32): 12 leaves 2 and carries 1, then 2 + 1
    // gives 3.
    for (; exponent > 0; --exponent) {
        int carry = 0;
        for (int &d : digits) {
            const int twice = d * 2 + carry;
            d = twice % 10;
            carry = twice / 10;
        }
        if (carry)
            digits << carry;
    }
    QString text;
    for (auto it = digits.crbegin(); it != digits.crend(); ++it)
        text += QChar(u'0' + *it);
    // Zero has no digits in the list, since its mantissa is 0, and is written out here.
    return text.isEmpty() ? QStringLiteral("0") : text;
}

// The number rules of the type hint: a sign, digits with an optional fraction, an exponent;
// or inf / infinity / nan. Single underscores may stand between digits; digits of any script.
// Whole means an integer that a double holds exactly.
std::optional<bool> typed_number_is_whole(const QString &typed)
{
    static const QRegularExpression number(QStringLiteral(
        "^[+-]?(?:(?:[0-9](?:_?[0-9])*)(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?$"));
    static const QRegularExpression special(QStringLiteral("^[+-]?(?:inf|infinity|nan)$"),
                                            QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9](?:_?[0-9])*$"));
    // The patterns name the digits 0 to 9 explicitly, so digits of other scripts must be turned
    // into ASCII before any of them is tried.
    const QString t = ascii_digits(typed.trimmed());
    if (special.match(t).hasMatch())
        return false;
    if (!number.match(t).hasMatch())
        return std::nullopt;
    if (!integer.match(t).hasMatch())
        return false;
    QString digits = t;
    digits.remove(QLatin1Char('_'));
    // Converting and writing the double back shows whether it holds the integer exactly.
    // "9007199254740993" comes back as 9007199254740992, so it is not whole in this sense and will
    // be described as a decimal; "1_000" loses its underscore, comes back as 1000 and is whole. An
    // integer too large for a double fails the finite test first.
    const double value = digits.toDouble();
    if (!std::isfinite(value))
        return false;
    if (digits.startsWith(QLatin1Char('+')) || digits.startsWith(QLatin1Char('-')))
        digits.remove(0, 1);
    // exact_whole_digits writes neither a sign nor leading zeros, so both go before the
    // comparison: "+007" becomes "7". One digit is kept, so that "000" ends as "0" and not as
    // empty text.
    while (digits.size() > 1 && digits.startsWith(QLatin1Char('0')))
        digits.remove(0, 1);
    return digits == exact_whole_digits(value);
}

// A date-time as Python writes one: "2023-01-31 14:05:00", a fraction only when there is one.
QString datetime_text(const QDateTime &value)
{
    // Milliseconds are padded to three digits and followed by three zeros to give the six digits
    // of microseconds: 5 ms is written ".005000".
    QString text = value.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (const int ms = value.time().msec())
        text += QLatin1Char('.') + QStringLiteral("%1").arg(ms, 3, 10, QLatin1Char('0')) + QStringLiteral("000");
    // The frame's date-times carry no zone (held as UTC); others show their offset.
    if (value.offsetFromUtc() != 0) {
        const int offset = value.offsetFromUtc();
        // The sign is written apart from the hours and minutes, which come from the absolute
        // offset. -19800 seconds gives 5 hours and 30 minutes, so "-05:30"; -1800 gives "-00:30",
        // where a sign taken from the hours would be lost.
        text += QStringLiteral("%1%2:%3")
                    .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                    .arg(std::abs(offset) / 3600, 2, 10, QLatin1Char('0'))
                    .arg(std::abs(offset) % 3600 / 60, 2, 10, QLatin1Char('0'));
    }
    return text;
}

// The whole trimmed text must fit one of the formats. The answer is just yes or no, so it does not
// matter that "03/04/2023" fits both the day-first and the month-first form.
bool looks_like_date(const QString &text)
{
    const QString t = text.trimmed();
    for (const QString &fmt : {QStringLiteral("yyyy-MM-dd"), QStringLiteral("yyyy-MM-dd HH:mm:ss"),
                               QStringLiteral("yyyy-MM-ddTHH:mm:ss"), QStringLiteral("yyyy/MM/dd"),
                               QStringLiteral("dd/MM/yyyy"), QStringLiteral("MM/dd/yyyy"),
                               QStringLiteral("d MMM yyyy"), QStringLiteral("MMM d yyyy"),
                               QStringLiteral("MMM d, yyyy")}) {
        if (QDateTime::fromString(t, fmt).isValid() || QDate::fromString(t, fmt).isValid())
            return true;
    }
    return false;
}

QString type_hint(const QString &param_name, const QString &expected, const QString &provided)
{
    // All three texts are passed in one call to arg, which fills the places in a single pass. A
    // parameter name that itself contains "%2" is thus left as it is.
    return QStringLiteral("Potential parameter type error: \n Parameter [%1] expects [%2] data type(s) but was "
                          "provided [%3] \n Function might fail")
        .arg(param_name, expected, provided);
}

// Must be called from inside a catch block: it fetches the exception being handled and throws it
// again to learn its type. Outside one there is no exception to rethrow. An exception of a type
// not named below yields its class with an empty message.
QString failure_text()
{
    const std::exception_ptr exc = std::current_exception();
    QString message;
    try {
        std::rethrow_exception(exc);
    } catch (const ZLVError &e) {
        message = e.message();
    } catch (const std::exception &e) {
        message = QString::fromUtf8(e.what());
    } catch (...) {
    }
    return Err::get_err_class(exc) + QStringLiteral(": ") + message;
}

} // namespace

// Carries one run's outcome from the worker thread to the window. The worker fills it, and
// _finish_udf_run reads it after waiting for that thread to end, which is why it has no lock. Both
// sides hold it by shared pointer, so the worker can still write when the dialog has already let
// go of it.
struct FormulaDialog::UdfRunResult
{
    // The editor's text as it was when the run began. Registering saves this copy, so what is
    // stored is what was run, even if the user typed on meanwhile.
    QString code;
    QString text;
    bool registering = false;
    // The code's own statements failed (not the test call); `text` names the line.
    bool code_failed = false;
    // Registering: the code ran and is an acceptable function.
    bool passed = false;
};

// --- construction --------------------------------------------------------------------------------

FormulaDialog::FormulaDialog(QWidget *parent, DataFrame::Ptr frame) :
    ZLVDialog(parent), ui(std::make_unique<Ui::Form_formula>()), df(frame ? std::move(frame) : DataFrame::empty())
{
    // One evaluation per live test at a time, besides older ones that are being cancelled.
    _eval_pool.setMaxThreadCount(4);
    ui->setupUi(this);
    setWindowIcon(icons.formula_icon);
    change_font_size(ui->addFunctionGroupBox, {.weight = QFont::Medium});
    change_font_size(ui->paramErrorLabel, {.weight = QFont::Bold});
    change_font_size(ui->formulaTextEdit, {.increment_size = 3, .family = QStringLiteral("Courier New")});

    ui->functionsTreeWidget->clear();
    // The chosen function stays marked while the user types in the search or the parameters:
    // the dark theme's selection of an unfocused view is hardly darker than the view itself.
    QPalette tree_palette = ui->functionsTreeWidget->palette();
    for (const QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
        tree_palette.setColor(QPalette::Inactive, role, tree_palette.color(QPalette::Active, role));
    ui->functionsTreeWidget->setPalette(tree_palette);
    _populate_function_tree();
    // Names and row count are taken once from the frame. The names fill each parameter box and
    // decide whether a text means a column; the row count bounds the test rows.
    arr_column = df->column_names();
    row_count = df->row_count();

    connect(ui->functionsTreeWidget, &QTreeWidget::clicked, this, [this] { _handle_function_selection_change(); });
    connect(ui->addFunctionPushButton, &QPushButton::clicked, this, [this] { _on_add_function(); });
    connect(ui->testFunctionUsingRowLineEdit, &QLineEdit::textChanged, this, [this] { _on_test_function_row_no_edited(); });
    connect(ui->prevRowTestFuncToolButton, &QToolButton::clicked, this,
            [this] { _step_row(ui->testFunctionUsingRowLineEdit, -1); });
    connect(ui->nextRowTestFuncToolButton, &QToolButton::clicked, this,
            [this] { _step_row(ui->testFunctionUsingRowLineEdit, 1); });
    new_column_name_edited_by_user = false;
    // textEdited fires for the user's typing but not for setText, so the names that
    // _on_add_function generates do not set the flag. With textChanged the first generated name
    // would already count as the user's own and later calls would no longer extend it.
    connect(ui->newColumnNameLineEdit, &QLineEdit::textEdited, this, [this] { new_column_name_edited_by_user = true; });
    connect(ui->testFormulaUsingRowLineEdit, &QLineEdit::textChanged, this, [this] { _test_formula(); });
    connect(ui->prevRowTestFormulaToolButton, &QToolButton::clicked, this,
            [this] { _step_row(ui->testFormulaUsingRowLineEdit, -1); });
    connect(ui->nextRowTestFormulaToolButton, &QToolButton::clicked, this,
            [this] { _step_row(ui->testFormulaUsingRowLineEdit, 1); });
    connect(ui->formulaTextEdit, &QPlainTextEdit::textChanged, this, [this] { _test_formula(); });
    connect(ui->cancelPushButton, &QPushButton::clicked, this, [this] { reject(); });
    connect(ui->okPushButton, &QPushButton::clicked, this, [this] { _on_ok(); });

    ui->addFunctionGroupBox->hide();
    // A label has no signal for a double click, so eventFilter watches this one and opens the
    // function's help.
    ui->functionDescriptionLabel->installEventFilter(this);
    h_pref_v_fixed_size_policy = QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    ui->param1Label->hide();
    ui->param1ComboBox->hide();
    ui->paramTest1LineEdit->hide();
    ui->paramErrorLabel->hide();
    ui->testFunctionDetailsFrame->hide();
    ui->testFunctionResultLabel->hide();

    const QFontMetrics metrics(ui->testFunctionUsingRowLineEdit->font());
    // Room for one digit more than the row count has.
    const int width = metrics.horizontalAdvance(QString::number(row_count) + QLatin1Char('0'));
    ui->testFunctionUsingRowLineEdit->setMaximumWidth(width);
    connect(ui->testFunctionCheckBox, &QCheckBox::clicked, this, [this] { _on_test_function_checkbox_clicked(); });
    ui->testFunctionResultLabel->setText(QString());

    ui->testFormulaFrame->hide();
    ui->testFormulaUsingRowLineEdit->setMaximumWidth(width);
    connect(ui->testFormulaCheckBox, &QCheckBox::clicked, this, [this] { _on_test_formula_checkbox_clicked(); });
    ui->testFormulaResultLabel->setText(QStringLiteral(" "));

    connect(ui->searchLineEdit, &QLineEdit::textChanged, this, [this] { _on_search_text_changed(); });

    udf_code_text_edit = new ZLVCodeTextEdit(ui->codePlaceholderFrame, true);
    udf_code_text_edit->setObjectName(QStringLiteral("udf_code_text_edit"));
    code_box_layout = new QHBoxLayout(ui->codePlaceholderFrame);
    code_box_layout->setObjectName(QStringLiteral("code_box_layout"));
    code_box_layout->setContentsMargins(0, 0, 0, 0);
    code_box_layout->addWidget(udf_code_text_edit);
    // The editor is wide enough for its template: no line of it runs past the right edge.
    const QFontMetrics code_metrics(udf_code_text_edit->document()->defaultFont());
    int widest_line = 0;
    for (const QString &line : UDF_TEMPLATE.split(QLatin1Char('\n')))
        widest_line = std::max(widest_line, code_metrics.horizontalAdvance(line));
    // The frame's own minimum (from the form) is what its parent's layout goes by.
    ui->codePlaceholderFrame->setMinimumWidth(std::max(
        ui->codePlaceholderFrame->minimumWidth(),
        widest_line + 2 * udf_code_text_edit->frameWidth() + int(2 * udf_code_text_edit->document()->documentMargin())
            + udf_code_text_edit->verticalScrollBar()->sizeHint().width() + code_metrics.averageCharWidth()));

    ui->udfTestResultLabel->setText(UDF_HINT);
    ui->udfGroupBox->hide();
    connect(ui->addUDFPushButton, &QPushButton::clicked, this, [this] { _on_add_udf(); });
    connect(ui->editUDFPushButton, &QPushButton::clicked, this, [this] { _on_edit_udf(); });
    connect(ui->deleteUDFPushButton, &QPushButton::clicked, this, [this] { _on_delete_udf(); });
    connect(ui->registerUDFPushButton, &QPushButton::clicked, this, [this] { _on_register_or_update_udf(); });
    connect(ui->ignoreUDFPushButton, &QPushButton::clicked, this, [this] { _on_ignore_udf(); });
    connect(ui->runUDFPushButton, &QPushButton::clicked, this, [this] { _on_run_udf(); });
    ui->editUDFPushButton->hide();
    ui->deleteUDFPushButton->hide();
    edit_udf_mode = false;
    // The sizing comes after the optional parts have been hidden, so the window does not open with
    // room for them.
    adjustSize();
    // adjustSize() stops at a share of the screen; never below what the layout needs.
    resize(size().expandedTo(minimumSizeHint()));
}

FormulaDialog::~FormulaDialog()
{
    // Live tests read the dialog's frame and catalogue: end them first.
    for (LiveTestState &state : _live_tests) {
        if (state.cancel)
            state.cancel->store(true);
    }
    // Both tests were told to stop before this waits, so they wind down together. Answers they
    // have already posted are discarded by Qt when the dialog, their receiver, is destroyed.
    _eval_pool.waitForDone();
    // A test run still going ends with its process; its thread must not outlive the dialog.
    if (_udf_runner)
        _udf_runner->cancel();
    if (_udf_thread) {
        // Without the disconnect, the thread's end could still call _finish_udf_run on a dialog
        // being taken apart. The runner was cancelled first, so the wait does not last for the
        // whole time limit of the user's code.
        _udf_thread->disconnect(this);
        _udf_thread->wait();
        delete _udf_thread.data();
    }
    // The highlighter works on the document of the formula box, so it is released while the form
    // still exists.
    _highlighter.reset();
}

void FormulaDialog::reject()
{
    // This asks the run to stop but does not wait for it. The thread is cleared away later, by
    // _finish_udf_run when it ends or by the destructor.
    if (_udf_runner)
        _udf_runner->cancel();
    ZLVDialog::reject();
}

bool FormulaDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == ui->functionDescriptionLabel && event->type() == QEvent::MouseButtonDblClick) {
        _on_formula_help();
        return true;
    }
    return ZLVDialog::eventFilter(watched, event);
}

QString FormulaDialog::get_formula_text() const
{
    // insert_call puts each added call on a new line, and the line breaks are taken out here so
    // that the formula is checked and tested as one line: "A(1) + \nB(2)" becomes "A(1) + B(2)".
    // The blank before the break keeps the parts separate.
    QString text = ui->formulaTextEdit->toPlainText().trimmed();
    text.remove(QLatin1Char('\n'));
    return text;
}

// --- OK and the used functions -------------------------------------------------------------------

void FormulaDialog::_on_ok()
{
    QString formula = ui->formulaTextEdit->toPlainText();
    // With an untouched formula box, OK adds the function now being filled in, so a formula of one
    // call needs no press of Add. When no function is chosen nothing is added and the next check
    // reports it. A box holding blanks is not empty and goes straight to that check.
    if (formula.isEmpty()) {
        _on_add_function();
        formula = ui->formulaTextEdit->toPlainText();
    }
    if (formula.trimmed().isEmpty()) {
        alertbox.error(QStringLiteral("There is no formula to add.\nPlease add functions to build the formula ortype "
                                      "one inside the final formula text box."),
                       {.user_error = true});
        return;
    }
    if (ui->newColumnNameLineEdit->text().trimmed().isEmpty()) {
        alertbox.error(QStringLiteral("Please enter a new column name for the formula."), {.user_error = true});
        return;
    }
    const QString mark = AppDef::FORMULA_MISSING_PARAM_PLACEHOLDER;
    if (formula.indexOf(mark) >= 0) {
        const auto answer = alertbox.question(
            QStringLiteral("Looks like a required parameter is missing.Your formula will probably fail.\n\nYou can do "
                           "one of the following to replace the missing parameter(s) shown between %1\n\n1) Manually "
                           "type a fixed value\n2) Replace with a column, col[column name]\n3) Click on the missing "
                           "parameter name and then click to add another function which will automatically "
                           "replace\n\nWould you like to try running the formula as-is anyways?")
                .arg(mark),
            {.title = QStringLiteral("Required parameter is missing"), .buttons = MsgBox::Yes | MsgBox::No,
             .default_button = MsgBox::Yes});
        if (answer != MsgBox::Yes)
            return;
    }
    // A formula that cannot be read stays in the dialog to be corrected, instead of failing as a
    // step and losing the typed text.
    if (df) {
        // Compiling against the frame's schema finds bad syntax without evaluating a row. The
        // callback answers with a NULL of type ANY, so it runs no user code and its result fits
        // wherever a value of any type is accepted. ExprError is the one exception handled here;
        // others pass to the caller.
        try {
            DataPrepC::compile_formula(get_formula_text(), expr_schema_of(*df, QStringLiteral("df")),
                                       [](const QString &, const QList<CompiledExpr> &) {
                                           return CompiledExpr{QStringLiteral("NULL"), ExprType::ANY, std::nullopt};
                                       });
        } catch (const ExprError &e) {
            alertbox.error(e.err_class + QStringLiteral(": ") + e.message(), {.user_error = true});
            return;
        }
    }
    const QString name = ui->newColumnNameLineEdit->text();
    if (arr_column.contains(name)) {
        const auto answer =
            alertbox.question(QStringLiteral("%1 column already exists. Overwrite with formula result?").arg(name),
                              {.title = QStringLiteral("Overwrite column"), .buttons = MsgBox::Yes | MsgBox::No,
                               .default_button = MsgBox::Yes});
        if (answer != MsgBox::Yes)
            return;
    }
    // The live tests write to arr_used_udf as well, possibly for a call that did not end up in the
    // formula. It is therefore rebuilt from the accepted text, or emptied when that names no user
    // function.
    if (formula.contains(QLatin1String("UDF_")))
        _add_used_udf_to_list(formula);
    else
        arr_used_udf.clear();
    accept();
}

void FormulaDialog::_add_used_udf_to_list(const QString &formula_text)
{
    arr_used_udf.clear();
    static const QRegularExpression pattern(DataPrepC::UDF_FORMULA_REGEX);
    // One entry per call, in the order of the calls.
    for (auto it = pattern.globalMatch(formula_text); it.hasNext();) {
        // The match includes the opening parenthesis, and the formula writes the name in capitals
        // while the code is looked up in small letters: "UDF_ABC(" becomes "udf_abc". A name
        // without saved code adds no entry.
        const QString name = it.next().captured(0).remove(QLatin1Char('(')).toLower();
        const QString code = DataPrepC::get_udf_code(name);
        if (!code.isEmpty())
            arr_used_udf << code;
    }
}

void FormulaDialog::_on_formula_help()
{
    if (!current_zlv_function || current_zlv_function->help_url.isEmpty())
        return;
    QDesktopServices::openUrl(QUrl(current_zlv_function->help_url));
}

// --- the catalogue tree --------------------------------------------------------------------------

void FormulaDialog::_populate_function_tree()
{
    // Reloads the user functions before drawing, since this also runs after one was saved or
    // deleted. Clearing the tree destroys its items, so the pointers to the category items are set
    // anew below.
    dpc.populate_arr_udf_related();
    QTreeWidget *tree = ui->functionsTreeWidget;
    tree->clear();
    const QList<QIcon> category_icons = {icons.formula_math_icon,       icons.formula_text_icon,
                                         icons.formula_statistics_icon, icons.formula_datetime_icon,
                                         icons.formula_logic_icon,      icons.formula_udf_icon};
    QList<QTreeWidgetItem *> items;
    for (int i = 0; i < categories().size(); ++i) {
        auto *item = new QTreeWidgetItem(tree);
        item->setText(0, categories()[i].caption);
        item->setIcon(0, category_icons[i]);
        items << item;
    }
    cat_math_tree_item = items[0];
    cat_text_tree_item = items[1];
    cat_statistics_tree_item = items[2];
    cat_datetime_tree_item = items[3];
    cat_logic_tree_item = items[4];
    cat_udf_tree_item = items[5];

    QStringList names;
    auto add = [&](QTreeWidgetItem *parent, const ZLVFunction &f) {
        auto *item = new QTreeWidgetItem(parent);
        item->setText(0, f.name.toUpper());
        // Works on a copy, because replace changes the string it is called on and the catalogue's
        // text must keep its line breaks. The second column is also what the search compares
        // descriptions with.
        QString description = f.description;
        item->setText(1, description.replace(QLatin1Char('\n'), QStringLiteral("  ")));
        names << f.name.toUpper();
    };
    for (const ZLVFunction &f : dpc.arr_f) {
        const int at = [&] {
            for (int i = 0; i < 5; ++i) {
                if (categories()[i].category == f.category)
                    return i;
            }
            return -1;
        }();
        // A built-in function of an unlisted category stops the filling with an error instead of
        // silently missing from the tree. Among the user functions, those marked DELETED are the
        // ones passed over quietly.
        if (at < 0)
            throw ZLVError(QStringLiteral("Unknown function category %1").arg(f.category));
        add(items[at], f);
    }
    for (const ZLVFunction &f : dpc.arr_udf) {
        if (f.category == QLatin1String("UDF"))
            add(cat_udf_tree_item, f);
        else if (f.category != QLatin1String("DELETED"))
            throw ZLVError(QStringLiteral("Unknown function category %1").arg(f.category));
    }
    // The old highlighter is dropped before the new one attaches to the same document, so two do
    // not colour the text at once. A new one is needed because the names it marks come from the
    // catalogue just read.
    _highlighter.reset();
    _highlighter = std::make_unique<ZLVHighlighter>(ui->formulaTextEdit->document(), true, names);
    tree->resizeColumnToContents(0);
}

void FormulaDialog::_handle_function_selection_change()
{
    ui->paramErrorLabel->hide();
    const QList<QTreeWidgetItem *> selected = ui->functionsTreeWidget->selectedItems();
    // A category heading has no parent item, so clicking one, or having nothing selected, hides
    // the function box and its buttons.
    QTreeWidgetItem *parent = selected.size() == 1 ? selected[0]->parent() : nullptr;
    if (!parent) {
        ui->editUDFPushButton->hide();
        ui->deleteUDFPushButton->hide();
        ui->addFunctionGroupBox->hide();
        return;
    }
    QString category = parent->text(0);
    const bool is_udf = category == QLatin1String("USER DEFINED (UDF)");
    if (is_udf)
        category = QStringLiteral("UDF");
    else if (category == QLatin1String("DATE TIME"))
        category = QStringLiteral("DATETIME");
    const QString name = selected[0]->text(0);
    for (const QList<ZLVFunction> *list : {&dpc.arr_f, &dpc.arr_udf}) {
        for (const ZLVFunction &f : *list) {
            // The tree shows names in capitals and this comparison is exact, so a function is
            // found here if its catalogue name is in capitals too.
            if (f.category == category && f.name == name) {
                ui->addFunctionGroupBox->show();
                // This keeps a copy, not a pointer into the catalogue, so the chosen function
                // stays valid when _populate_function_tree reloads the lists.
                current_zlv_function = f;
                _populate_add_function_grid();
            }
        }
    }
    ui->editUDFPushButton->setVisible(is_udf);
    ui->deleteUDFPushButton->setVisible(is_udf);
}

QString FormulaDialog::get_function_details(const ZLVFunction &zlv_function)
{
    QString params;
    // A descriptor holds the name, the expected type and the description, in that order. A leading
    // "*" marks a parameter that may repeat and "!" a required one, with the star in front when
    // both are given. "*!number" loses the star and gains "[1..n]", then loses the "!", and is
    // shown as "number[1..n]" without the optional mark.
    for (const QStringList &descriptor : zlv_function.arr_param) {
        QString name = descriptor.value(0);
        if (name.startsWith(QLatin1Char('*'))) {
            name.remove(QLatin1Char('*'));
            name += QStringLiteral("[1..n]");
        }
        QString optional_mark;
        if (name.startsWith(QLatin1Char('!')))
            name.remove(QLatin1Char('!'));
        else
            optional_mark = QStringLiteral("(optional) ");
        params += QStringLiteral("%1: %2%3 (%4)\n").arg(name, optional_mark, descriptor.value(2), descriptor.value(1));
    }
    if (params.isEmpty())
        params = QStringLiteral("None");
    return QStringLiteral("%1  \nReturn Type: %2\n\nParameters:\n%3").arg(zlv_function.description,
                                                                         zlv_function.return_type, params);
}

// --- the parameter grid --------------------------------------------------------------------------

void FormulaDialog::_populate_add_function_grid()
{
    QGridLayout *grid = ui->addFunctionGridLayout;
    // The previous function's rows go for good, so no stale combo answers a later lookup.
    for (int i = 0; i < arr_param_label.size(); ++i) {
        for (QWidget *widget : {static_cast<QWidget *>(arr_param_label[i]), static_cast<QWidget *>(arr_param_combo[i]),
                                static_cast<QWidget *>(arr_param_test_label[i])}) {
            widget->hide();
            grid->removeWidget(widget);
            // Deletion waits for the event loop, so a row being removed is cut off from the dialog
            // at once and can no longer report changes for a function that has been replaced.
            widget->disconnect(this);
            widget->deleteLater();
        }
    }
    arr_param_label.clear();
    arr_param_label_size_policy.clear();
    arr_param_combo.clear();
    arr_param_test_label.clear();
    ui->testFunctionResultLabel->setText(QStringLiteral(" "));
    ui->testFormulaResultLabel->setText(QStringLiteral(" "));
    // The count must be back at 0 before the first row is made, since _add_param_to_function_grid
    // derives grid rows, object names and the numbering of repeated parameters from it.
    fn_param_grid_total_dynamic_param_shown = 0;
    ui->addFunctionGroupBox->setTitle(current_zlv_function->name);
    ui->functionDescriptionLabel->setText(get_function_details(*current_zlv_function));
    grid->addWidget(ui->functionDescriptionLabel, 0, 0, 1, -1);
    for (int i = 0; i < current_zlv_function->arr_param.size(); ++i) {
        fn_param_grid_last_processed_param_id = i;
        _add_param_to_function_grid();
    }
    _add_function_grid_bottom_widgets();
}

void FormulaDialog::_add_param_to_function_grid()
{
    // Adds one row for the parameter last processed, and is called again when a repeated parameter
    // needs another box. Copies are made for that last index, so a repeating parameter has to
    // stand at the end of the list. With a plain parameter 0 and a repeating parameter 1, the rows
    // are 2 and 3; the next copy has id 1 and d 1 and so gets row 4.
    const int id = fn_param_grid_last_processed_param_id;
    const int d = fn_param_grid_total_dynamic_param_shown;
    const int r = 2 + id + d;
    const int k = id + d;
    const QStringList descriptor = current_zlv_function->arr_param.value(id);
    QString name = descriptor.value(0);
    const QString description = descriptor.value(2);
    const QString expected_type = descriptor.value(1);
    const bool repeating = name.startsWith(QLatin1Char('*'));
    // The star goes first so that a required mark behind it comes to the front: "*!value" becomes
    // "!value 1", and after the next step "value 1". The number keeps the names of repeated boxes
    // distinct, which the lookup of test labels depends on.
    if (repeating) {
        name.remove(QLatin1Char('*'));
        name += QLatin1Char(' ') + QString::number(d + 1);
        ++fn_param_grid_total_dynamic_param_shown;
    }
    bool required = false;
    if (name.startsWith(QLatin1Char('!'))) {
        name.remove(QLatin1Char('!'));
        required = true;
    }
    const QString tool_tip = description + QStringLiteral(" (") + expected_type + QLatin1Char(')');
    QWidget *box = ui->addFunctionGroupBox;

    auto *label = new QLabel(box);
    label->setObjectName(QStringLiteral("param_label_%1").arg(k));
    QSizePolicy label_policy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    label_policy.setHeightForWidth(label->sizePolicy().hasHeightForWidth());
    arr_param_label_size_policy << label_policy;
    label->setSizePolicy(label_policy);
    label->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    label->setText(name + QStringLiteral(" :"));
    label->setToolTip(tool_tip);
    label->setToolTipDuration(5000);
    arr_param_label << label;

    auto *combo = new QComboBox(box);
    combo->setObjectName(QStringLiteral("param_combo_%1").arg(k));
    combo->setMaximumSize(700, 16777215);
    fix_dark_mode(combo);
    QSizePolicy combo_policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    combo_policy.setHeightForWidth(combo->sizePolicy().hasHeightForWidth());
    combo->setSizePolicy(combo_policy);
    combo->setEditable(true);
    combo->setToolTip(tool_tip);
    combo->setToolTipDuration(5000);
    // The box asks for the width of a few words, not of the longest column name: long names
    // would push the dialog past the window at every choice of a function. Its list still opens
    // wide enough to read them.
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setMinimumContentsLength(24);
    const QString prompt = required ? SELECT_OR_TYPE : SELECT_OR_TYPE_OPTIONAL;
    combo->addItem(prompt);
    combo->addItems(arr_column);
    combo->view()->setMinimumWidth(std::min(combo->view()->sizeHintForColumn(0) + 2 * combo->view()->frameWidth(), 700));
    combo->setCurrentText(prompt);
    // The shown name links this box to its test label and is also what build_function writes
    // between the placeholder marks when the box has no value.
    combo->setProperty("Param_Name", name);
    // Connected after the prompt and column names are in, so filling the box does not start the
    // handler for a row that is still being built.
    connect(combo, &QComboBox::currentTextChanged, this,
            [this, combo](const QString &text) { _handle_param_combo(combo, text); });
    arr_param_combo << combo;

    auto *test_label = new QLabel(box);
    test_label->setObjectName(QStringLiteral("param_test_label_%1").arg(k));
    h_pref_v_fixed_size_policy.setHeightForWidth(test_label->sizePolicy().hasHeightForWidth());
    test_label->setSizePolicy(h_pref_v_fixed_size_policy);
    test_label->setVisible(ui->testFunctionCheckBox->isChecked());
    test_label->setProperty("Param_Name", name);

    combo->setProperty("Param_Type", expected_type);
    // The raw catalogue name is kept for repeated parameters and left empty for others.
    // _handle_param_combo takes a non-empty one as the sign that a further box may be needed.
    const QString dynamic_name = repeating ? descriptor.value(0) : QString();
    combo->setProperty("Dynamic_Param_Name", dynamic_name);
    test_label->setProperty("Dynamic_Param_Name", dynamic_name);
    arr_param_test_label << test_label;

    ui->addFunctionGridLayout->addWidget(label, r, 0, 1, 1);
    ui->addFunctionGridLayout->addWidget(combo, r, 1, 1, 1);
    ui->addFunctionGridLayout->addWidget(test_label, r, 2, 1, 1);
}

void FormulaDialog::_add_function_grid_bottom_widgets()
{
    // Adding a widget again moves it, so the buttons go down as parameter rows are added. In the
    // example of a plain and a repeating parameter, the second copy lies in row 4 with the count
    // at 2, and the buttons go to 3 + 1 + 2 = 6, below it.
    const int b = 3 + fn_param_grid_last_processed_param_id + fn_param_grid_total_dynamic_param_shown;
    ui->addFunctionGridLayout->addWidget(ui->addFunctionButtonFrame, b, 1, 1, 1);
    ui->addFunctionGridLayout->addWidget(ui->testFunctionButtonsFrame, b, 2, 1, 1);
    ui->addFunctionGridLayout->addWidget(ui->testFunctionResultLabel, b + 1, 2, 1, 1);
}

QStringList FormulaDialog::_get_param_info(const QString &param_name, const QString &dynamic_param_name) const
{
    const auto cleaned = [](QString name) {
        name.remove(QLatin1Char('*'));
        name.remove(QLatin1Char('!'));
        return name;
    };
    // A repeated parameter is shown with a number, such as "value 2", which the catalogue does not
    // know. The raw name is therefore preferred when given, and marks are removed from both sides
    // before comparing. A name that is not found raises an error.
    const QString sought = cleaned(dynamic_param_name.isEmpty() ? param_name : dynamic_param_name);
    if (current_zlv_function) {
        for (const QStringList &descriptor : current_zlv_function->arr_param) {
            if (cleaned(descriptor.value(0)) == sought)
                return descriptor;
        }
    }
    throw ExprError(QStringLiteral("ValueError"),
                    QStringLiteral("Could not find parameter ") + param_name + QLatin1Char(' ') + dynamic_param_name);
}

// --- parameter entry and type hints --------------------------------------------------------------

void FormulaDialog::_handle_param_combo(QComboBox *param_combo_box, const QString &given_text)
{
    const QString param_name = param_combo_box->property("Param_Name").toString();
    const QString param_type = param_combo_box->property("Param_Type").toString();
    const QString dynamic_name = param_combo_box->property("Dynamic_Param_Name").toString();
    // The row-number handler calls this without a text, to refresh the boxes as they stand; the
    // current text is then used. A column name has priority over the same text read as a typed
    // value.
    const QString text = given_text.isEmpty() ? param_combo_box->currentText() : given_text;
    QString value_text;
    if (has_value(text)) {
        QString hint;
        const int column = arr_column.indexOf(text);
        if (column >= 0) {
            std::optional<qlonglong> row = read_row_number(ui->testFunctionUsingRowLineEdit->text());
            if (!row) {
                // Setting the text fires the row box's own change signal, which runs this handler
                // for the boxes again before it returns. That inner pass reads "0", a valid row,
                // so it does not come back here.
                row = 0;
                ui->testFunctionUsingRowLineEdit->setText(QStringLiteral("0"));
            }
            // Below 0 counts from the end, as the function test does.
            const qlonglong at = *row < 0 ? row_count + *row : *row;
            // With 10 rows, -1 means row 9, while 10 and -11 fall outside. A row outside the frame
            // leaves the test label blank, but the type hint is still given, as it depends on the
            // column and not on the cell.
            if (at >= 0 && at < row_count)
                value_text = _get_val_formatted(df->cell(at, column));
            hint = _check_df_param_type(param_name, df->column(column).dtype(), param_type);
        } else {
            value_text = text;
            hint = _check_typed_param_type(param_name, text, param_type);
        }
        if (!hint.isEmpty()) {
            ui->paramErrorLabel->setText(hint);
            ui->paramErrorLabel->show();
        } else {
            ui->paramErrorLabel->hide();
        }
        _keep_function_box_whole();
    }
    for (QLabel *label : std::as_const(arr_param_test_label)) {
        if (label->property("Param_Name").toString() == param_name) {
            label->setText(value_text);
            break;
        }
    }
    if (!dynamic_name.isEmpty()) {
        // Index of the newest copy of the repeated parameter: with id 1 and one copy shown it is 1
        // + 1 - 1 = 1. A new box is added when that one has a value, so filling an earlier copy
        // again adds none while the last is blank. The buttons must then move below the new row.
        const int last = fn_param_grid_last_processed_param_id + fn_param_grid_total_dynamic_param_shown - 1;
        if (last >= 0 && last < arr_param_combo.size() && has_value(arr_param_combo[last]->currentText())) {
            _add_param_to_function_grid();
            _add_function_grid_bottom_widgets();
        }
    }
    _test_function();
}

void FormulaDialog::_keep_function_box_whole()
{
    // The window's layout does not reserve the height wrapped labels need at their width: without
    // this a type hint squeezes the function's description above it.
    QGroupBox *box = ui->addFunctionGroupBox;
    box->setMinimumHeight(0);
    box->setMinimumHeight(box->heightForWidth(box->width()));
}

QString FormulaDialog::_check_df_param_type(const QString &param_name, DType dtype, const QString &expected_type) const
{
    // An empty result means there is nothing to warn about. The expected type is a text that may
    // name several types, so each accepted word is searched for within it.
    if (expected_type.contains(QLatin1String("Any")))
        return {};
    QString provided;
    QStringList accepting;
    switch (dtype) {
    case DType::Int8:
    case DType::Int16:
    case DType::Int32:
    case DType::Int64:
        provided = QStringLiteral("Integer (%1)").arg(dtype_name(dtype));
        // An integer also serves where a decimal is expected, but not the other way round: an
        // Int64 column passes for "Decimal", while a Float64 column given for "Integer" brings the
        // hint.
        accepting = {QStringLiteral("Integer"), QStringLiteral("Decimal")};
        break;
    case DType::Float32:
    case DType::Float64:
        provided = QStringLiteral("Decimal (%1)").arg(dtype_name(dtype));
        accepting = {QStringLiteral("Decimal")};
        break;
    case DType::Object:
        provided = QStringLiteral("Text");
        accepting = {QStringLiteral("Text")};
        break;
    case DType::Bool:
        provided = QStringLiteral("Boolean");
        accepting = {QStringLiteral("Boolean")};
        break;
    case DType::DateTime:
        provided = QStringLiteral("Date Time (%1)").arg(dtype_name(dtype));
        accepting = {QStringLiteral("DateTime")};
        break;
    default:
        return {};
    }
    for (const QString &word : accepting) {
        if (expected_type.contains(word))
            return {};
    }
    return type_hint(param_name, expected_type, provided);
}

QString FormulaDialog::_check_typed_param_type(const QString &param_name, const QString &typed_text,
                                               const QString &expected_type) const
{
    if (typed_text.isEmpty() || expected_type.contains(QLatin1String("Any")))
        return {};
    QString provided;
    QStringList accepting;
    // Numbers are tried first, then true and false, then dates, and what remains is text. True,
    // false and dates are also accepted as text, numbers are not: "12" passes for "Integer" or
    // "Decimal" but brings the hint for "Text", and "1.5" does so for "Integer".
    if (const std::optional<bool> whole = typed_number_is_whole(typed_text)) {
        provided = *whole ? QStringLiteral("Integer") : QStringLiteral("Decimal");
        accepting = *whole ? QStringList{QStringLiteral("Integer"), QStringLiteral("Decimal")}
                           : QStringList{QStringLiteral("Decimal")};
    } else if (typed_text.toLower() == QLatin1String("true") || typed_text.toLower() == QLatin1String("false")) {
        provided = QStringLiteral("Boolean");
        accepting = {QStringLiteral("Boolean"), QStringLiteral("Text")};
    } else if (looks_like_date(typed_text)) {
        provided = QStringLiteral("Date Time");
        accepting = {QStringLiteral("DateTime"), QStringLiteral("Text")};
    } else {
        provided = QStringLiteral("Text");
        accepting = {QStringLiteral("Text")};
    }
    for (const QString &word : accepting) {
        if (expected_type.contains(word))
            return {};
    }
    return type_hint(param_name, expected_type, provided);
}

QString FormulaDialog::_get_val_formatted(const QVariant &value) const
{
    // Missing cells, null values and NaN are all shown as empty text. The same formatting serves
    // the value beside a parameter and the result of a live test.
    if (!value.isValid() || value.isNull())
        return {};
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float: {
        const double number = value.toDouble();
        if (std::isnan(number))
            return {};
        return zlv_number_format_util.format_float(number);
    }
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return zlv_number_format_util.format_int(value.toLongLong());
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case QMetaType::QDateTime:
        return datetime_text(value.toDateTime());
    case QMetaType::QDate:
        return value.toDate().toString(QStringLiteral("yyyy-MM-dd"));
    default:
        return NumberFormatUtil::plain_text(value);
    }
}

// --- call text and insertion ---------------------------------------------------------------------

QString FormulaDialog::argument_text(const QString &value, const QStringList &arr_column)
{
    // Column names come first, so a column called "5" or "true" is referred to as a column and
    // cannot be typed as that value here.
    if (arr_column.contains(value))
        return expr_column_ref(value);
    // A copy is stripped of leading minus signs and one point just to judge it, and the number is
    // returned as typed. "-1.5" is judged as "15" and passes. "1.2.3" still has a point left and
    // "1e5" has a letter, so both are written as quoted text.
    QString n = value;
    while (n.startsWith(QLatin1Char('-')))
        n.remove(0, 1);
    const int point = n.indexOf(QLatin1Char('.'));
    if (point >= 0)
        n.remove(point, 1);
    if (all_digits(n))
        return value;
    if (n.toLower() == QLatin1String("true"))
        return QStringLiteral("True");
    if (n.toLower() == QLatin1String("false"))
        return QStringLiteral("False");
    // Typed in quotes: kept as typed, and the parser judges it.
    if (n.startsWith(QLatin1Char('\'')) || n.startsWith(QLatin1Char('"')))
        return value;
    return expr_text_literal(value);
}

std::pair<QString, QString> FormulaDialog::build_function() const
{
    if (!current_zlv_function)
        return {};
    const QString mark = AppDef::FORMULA_MISSING_PARAM_PLACEHOLDER;
    QString base = current_zlv_function->name;
    base.remove(QLatin1String("UDF_"));
    // Everything up to the last parameter with a value (or a required one still at its prompt) is
    // written, so no later argument moves into an earlier parameter's place.
    int last_written = -1;
    for (int i = 0; i < arr_param_combo.size(); ++i) {
        const QString text = arr_param_combo[i]->currentText();
        // A trailing optional box without a value is left out of the call, whereas one before a
        // filled box has to hold its place. With "price", an optional box at its prompt and "2",
        // the last index written is 2, and the middle argument becomes the parameter's name
        // between placeholder marks.
        if (has_value(text) || text == SELECT_OR_TYPE)
            last_written = i;
    }
    QStringList args;
    for (int i = 0; i <= last_written; ++i) {
        const QString text = arr_param_combo[i]->currentText();
        if (!has_value(text)) {
            args << mark + arr_param_combo[i]->property("Param_Name").toString() + mark;
            continue;
        }
        // The value also goes into the proposed column name, without blanks, points, quotes and
        // colons: "unit price" adds "_unitprice" and "1.5" adds "_15". The argument itself is made
        // from the untouched text.
        QString cleaned = text;
        for (const QChar ch : {QChar(u' '), QChar(u'.'), QChar(u'"'), QChar(u'\''), QChar(u':')})
            cleaned.remove(ch);
        base += QLatin1Char('_') + cleaned;
        args << argument_text(text, arr_column);
    }
    return {current_zlv_function->name + QLatin1Char('(') + args.join(QStringLiteral(", ")) + QLatin1Char(')'),
            base};
}

QString FormulaDialog::insert_call(const QString &text, int sel_start, int sel_end, const QString &call)
{
    const QString appended = text + QStringLiteral(" + \n") + call;
    // A cursor at the very end is the usual case after typing and means append, so it is settled
    // before any placeholder is looked for. A selection comes next and is replaced whatever it
    // covers.
    if (sel_start == text.size() && sel_end == sel_start)
        return appended;
    if (sel_start != sel_end) {
        const int from = std::min(sel_start, sel_end);
        const int to = std::max(sel_start, sel_end);
        return text.left(from) + call + text.mid(to);
    }
    const QString mark = AppDef::FORMULA_MISSING_PARAM_PLACEHOLDER;
    // The last mark that ends at or before the cursor opens the placeholder, the first one that
    // begins at or after it closes it.
    int open = -1;
    // Writing the mark as "#", take "F(#x#)" with the cursor at 3, behind the x. The mark at 2
    // ends at 3 and opens the placeholder, the one at 4 closes it, and the result is "F(", the new
    // call and ")". Without such a pair around the cursor the call is appended.
    for (int at = text.indexOf(mark); at >= 0 && at + mark.size() <= sel_start; at = text.indexOf(mark, at + 1))
        open = at;
    const int close = text.indexOf(mark, sel_start);
    if (open >= 0 && close >= 0 && close >= open + mark.size())
        return text.left(open) + call + text.mid(close + mark.size());
    return appended;
}

void FormulaDialog::_on_add_function()
{
    const auto [call, base] = build_function();
    if (call.isEmpty())
        return;
    const QString text = ui->formulaTextEdit->toPlainText();
    QString proposed;
    if (text.isEmpty()) {
        ui->formulaTextEdit->setPlainText(call);
        proposed = base;
    } else {
        proposed = ui->newColumnNameLineEdit->text() + QLatin1Char('_') + base;
        // The cursor is read before the text is replaced, because setPlainText resets it.
        // Replacing the text also fires the change signal, which runs the formula's live test.
        const QTextCursor cursor = ui->formulaTextEdit->textCursor();
        ui->formulaTextEdit->setPlainText(insert_call(text, cursor.selectionStart(), cursor.selectionEnd(), call));
    }
    // A generated name grows with each call, "old_new", and is cut to the allowed length. Once the
    // user has typed a name it is left alone.
    if (!new_column_name_edited_by_user)
        ui->newColumnNameLineEdit->setText(proposed.left(AppDef::MAX_CHAR_LEN_FOR_GENERATED_FORMULA_NAME));
    ui->addFunctionGroupBox->hide();
    ui->searchLineEdit->setFocus();
}

// --- search --------------------------------------------------------------------------------------

std::pair<int, int> FormulaDialog::find_closest_match_in_function_tree(const QString &search_text)
{
    double best_name = 0.0;
    double best_description = 0.0;
    std::pair<int, int> name_match{-1, -1};
    std::pair<int, int> description_match{-1, -1};
    QTreeWidget *tree = ui->functionsTreeWidget;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem *category = tree->topLevelItem(i);
        category->setExpanded(false);
        for (int j = 0; j < category->childCount(); ++j) {
            const QTreeWidgetItem *item = category->child(j);
            const double n = TextUtil::fuzzy_search_multi_word(search_text, item->text(0).toLower());
            const double d = TextUtil::fuzzy_search_multi_word(search_text, item->text(1).toLower());
            // The comparison is strict, so among equal scores the first function in tree order
            // wins. A nearly perfect name ends the search at once, whatever the descriptions might
            // score.
            if (n > best_name) {
                best_name = n;
                name_match = {i, j};
                if (best_name > 0.99)
                    return name_match;
            }
            if (d > best_description) {
                best_description = d;
                description_match = {i, j};
            }
        }
    }
    // A match needs a score of at least 0.6 in name or description. Names then count a fifth more:
    // a name at 0.7 weighs 0.84 and beats a description at 0.8, but loses to one at 0.9.
    if (best_name < 0.6 && best_description < 0.6)
        return {-1, -1};
    return best_name * 1.2 > best_description ? name_match : description_match;
}

void FormulaDialog::_on_search_text_changed()
{
    const QString search = ui->searchLineEdit->text().toLower();
    // Fewer than three characters leave the tree and its selection as they are. From three on, a
    // search without a match clears the selection but keeps the function box that is open.
    if (search.size() < 3)
        return;
    const auto [c, f] = find_closest_match_in_function_tree(search);
    QTreeWidget *tree = ui->functionsTreeWidget;
    tree->clearSelection();
    if (c < 0 || f < 0)
        return;
    QTreeWidgetItem *category = tree->topLevelItem(c);
    QTreeWidgetItem *item = category->child(f);
    category->setExpanded(true);
    item->setSelected(true);
    tree->setCurrentItem(item);
    tree->scrollToItem(item);
    // The tree is connected by its clicked signal, which selecting an item from code does not
    // send, so the handler has to be called here.
    _handle_function_selection_change();
}

// --- test rows -----------------------------------------------------------------------------------

void FormulaDialog::_on_test_function_checkbox_clicked()
{
    // The frame's own hidden flag decides, and it does not depend on whether the parents are
    // visible. The test label of each parameter row follows it too, and rows added later take
    // their state from the check box.
    const bool on = ui->testFunctionDetailsFrame->isHidden();
    ui->testFunctionDetailsFrame->setVisible(on);
    ui->testFunctionResultLabel->setVisible(on);
    for (QLabel *label : std::as_const(arr_param_test_label))
        label->setVisible(on);
    ui->testFunctionCheckBox->setText(on ? TEST_USING_ROW : TEST);
    if (on)
        _test_function();
}

void FormulaDialog::_on_test_formula_checkbox_clicked()
{
    const bool on = ui->testFormulaFrame->isHidden();
    ui->testFormulaFrame->setVisible(on);
    ui->testFormulaResultLabel->setText(QStringLiteral(" "));
    ui->testFormulaCheckBox->setText(on ? TEST_USING_ROW : TEST);
    if (on)
        _test_formula();
}

void FormulaDialog::_step_row(QLineEdit *edit, int delta)
{
    const std::optional<qlonglong> n = read_row_number(edit->text());
    if (!n)
        return;
    const qlonglong next = *n + delta;
    // Stepping stays within the frame: at row 0 the down step does nothing, and with 10 rows the
    // up step stops at 9. A negative row typed by hand can be stepped up but not further down.
    // Setting the text starts the test by its change signal.
    if ((delta < 0 && *n <= 0) || (delta > 0 && next >= row_count))
        return;
    edit->setText(QString::number(next));
}

void FormulaDialog::_on_test_function_row_no_edited()
{
    // The loop runs over a copy because _handle_param_combo can append a box for a repeated
    // parameter, which would change the list while it is being walked.
    const QList<QComboBox *> combos = arr_param_combo;
    for (QComboBox *combo : combos)
        _handle_param_combo(combo);
    // Each box has already started the test, replacing the one before, so this call matters for a
    // function without parameters.
    _test_function();
}

void FormulaDialog::_test_function()
{
    if (!ui->testFunctionCheckBox->isChecked())
        return;
    QString call = QStringLiteral("NO_FUNC");
    const QString row_text = ui->testFunctionUsingRowLineEdit->text();
    try {
        call = build_function().first;
        if (call.isEmpty()) {
            // An empty request has nothing to show and merely outdates the running evaluation. The
            // branches that write the label directly need it, or a late answer would replace what
            // they wrote.
            _evaluate_later(LiveTest::Function, {}, 0, {}, {});
            ui->testFunctionResultLabel->setText(QString());
            return;
        }
        const std::optional<qlonglong> row = read_row_number(row_text);
        if (!row) {
            _evaluate_later(LiveTest::Function, {}, 0, {}, {});
            ui->testFunctionResultLabel->setText(call + QStringLiteral(" =\n ") + row_number_error(row_text));
            return;
        }
        if (call.contains(QLatin1String("UDF_")))
            _add_used_udf_to_list(call);
        // The call is captured by value, so the label names the call that was evaluated even if
        // the boxes have changed since. An error goes on a line of its own, a result behind the
        // equals sign.
        _evaluate_later(LiveTest::Function, call, *row, arr_used_udf, [this, call](const QString &text, bool failed) {
            ui->testFunctionResultLabel->setText(call + (failed ? QStringLiteral(" =\n ") : QStringLiteral(" = ")) + text);
        });
    } catch (...) {
        _evaluate_later(LiveTest::Function, {}, 0, {}, {});
        ui->testFunctionResultLabel->setText(call + QStringLiteral(" =\n ") + failure_text());
    }
}

void FormulaDialog::_test_formula()
{
    if (!ui->testFormulaCheckBox->isChecked())
        return;
    const QString text = get_formula_text();
    // Whatever this run shows, an older evaluation still going must not overwrite it.
    if (text.isEmpty()) {
        _evaluate_later(LiveTest::Formula, {}, 0, {}, {});
        ui->testFormulaResultLabel->setText(QStringLiteral(" "));
        return;
    }
    const QString row_text = ui->testFormulaUsingRowLineEdit->text();
    const std::optional<qlonglong> row = read_row_number(row_text);
    if (!row) {
        _evaluate_later(LiveTest::Formula, {}, 0, {}, {});
        ui->testFormulaResultLabel->setText(row_number_error(row_text));
        return;
    }
    try {
        if (text.contains(QLatin1String("UDF_")))
            _add_used_udf_to_list(text);
        _evaluate_later(LiveTest::Formula, text, *row, arr_used_udf, [this](const QString &value, bool failed) {
            ui->testFormulaResultLabel->setText(failed ? value : QStringLiteral(" = %1").arg(value));
        });
    } catch (...) {
        _evaluate_later(LiveTest::Formula, {}, 0, {}, {});
        ui->testFormulaResultLabel->setText(failure_text());
    }
}

void FormulaDialog::_evaluate_later(LiveTest test, const QString &text, qsizetype row, const QStringList &udf_code_list,
                                    std::function<void(const QString &, bool)> show)
{
    // The two tests have separate states, so typing a formula does not stop a function test.
    // Counter, generation and state change on the window's thread alone; the worker shares nothing
    // with them but the atomic cancel flag and gets copies of everything else.
    LiveTestState &state = _live_tests[test == LiveTest::Function ? 0 : 1];
    // The older request's answer would be dropped anyway; stop its work.
    if (state.cancel)
        state.cancel->store(true);
    state.cancel.reset();
    const quint64 generation = ++state.generation;
    if (!show)
        return;
    auto cancel = std::make_shared<std::atomic_bool>(false);
    state.cancel = cancel;
    ++_evals_running;
    const DataFrame::Ptr frame = df;
    _eval_pool.start([this, test, text, row, udf_code_list, show, cancel, generation, frame] {
        QVariant value;
        QString failure;
        bool failed = false;
        // A request cancelled while waiting for a thread skips the evaluation but still posts its
        // answer, because the count of running evaluations is lowered there.
        if (!cancel->load()) {
            try {
                value = instant_eval_formula(text, frame, row, udf_code_list, cancel.get());
            } catch (...) {
                failed = true;
                failure = failure_text();
            }
        }
        QMetaObject::invokeMethod(
            this,
            [this, test, show, generation, value, failure, failed] {
                --_evals_running;
                // Cancelling is not enough, since an evaluation may have finished before the flag
                // was set. If request 5 answers when the generation is already 6, its result is
                // dropped here.
                if (_live_tests[test == LiveTest::Function ? 0 : 1].generation != generation)
                    return;
                show(failed ? failure : _get_val_formatted(value), failed);
            },
            Qt::QueuedConnection);
    });
}

// --- user-defined functions ----------------------------------------------------------------------

void FormulaDialog::_toggle_udf_editing_mode(bool v)
{
    // The editor for user functions and the formula view exclude each other. Going back does not
    // restore the function box or the Edit and Delete buttons; they appear again when a function
    // is chosen in the tree. OK is hidden while editing, so the dialog cannot be accepted from
    // there.
    ui->udfGroupBox->setVisible(v);
    ui->searchFrame->setVisible(!v);
    ui->functionsTreeWidget->setVisible(!v);
    if (v)
        ui->addFunctionGroupBox->hide();
    ui->finalFormulaGroupBox->setVisible(!v);
    ui->addUDFPushButton->setVisible(!v);
    if (v) {
        ui->editUDFPushButton->hide();
        ui->deleteUDFPushButton->hide();
    }
    ui->okPushButton->setVisible(!v);
    // The two modes need different room; fit the window to the one shown, once the layout
    // knows which widgets are hidden.
    layout()->invalidate();
    layout()->activate();
    adjustSize();
}

void FormulaDialog::_on_add_udf()
{
    udf_code_text_edit->setPlainText(UDF_TEMPLATE);
    // Outside edit mode, registering asks before it replaces a saved function of the same name.
    edit_udf_mode = false;
    _toggle_udf_editing_mode(true);
}

void FormulaDialog::_on_edit_udf()
{
    edit_udf_mode = true;
    if (!current_zlv_function)
        return;
    QString code;
    for (const ZLVFunction &f : std::as_const(dpc.arr_udf)) {
        if (f.category == current_zlv_function->category && f.name == current_zlv_function->name) {
            // The code comes from the store, not from the tree. A built-in function is not in this
            // list, so it has no code and the editor stays closed.
            code = DataPrepC::get_udf_code(f.name);
            break;
        }
    }
    if (code.isEmpty())
        return;
    udf_code_text_edit->setPlainText(code);
    _toggle_udf_editing_mode(true);
}

void FormulaDialog::_on_delete_udf()
{
    if (!current_zlv_function || current_zlv_function->category != QLatin1String("UDF"))
        return;
    const QString name = current_zlv_function->name;
    const auto answer = alertbox.question(
        QStringLiteral("Are you sure that you want to delete the below User Defined Function?\n%1.").arg(name),
        {.title = QStringLiteral("Confirm deleting UDF"), .buttons = MsgBox::Yes | MsgBox::No,
         .default_button = MsgBox::No});
    if (answer != MsgBox::Yes)
        return;
    if (DataPrepC::delete_udf(name)) {
        alertbox.information(QStringLiteral("UDF %1() has been deleted").arg(name));
    } else {
        alertbox.information(
            QStringLiteral("Could not delete UDF %1(). \n\nPlease try to close and re-open formula dialog.").arg(name));
    }
    // The tree and the buttons follow the store, so Edit cannot reach a deleted function.
    current_zlv_function.reset();
    _populate_function_tree();
    ui->editUDFPushButton->hide();
    ui->deleteUDFPushButton->hide();
    ui->addFunctionGroupBox->hide();
}

QStringList FormulaDialog::_udf_code_for_run(const QString &code) const
{
    // The function under test may call other saved ones, so their code goes along. Its own saved
    // version is left out and the editor's text comes last: with udf_a and udf_b saved and udf_b
    // being edited, the list is udf_a, then the edited udf_b.
    const QString own = Step::get_method_name_in_code(code).toLower();
    QStringList list;
    for (const QString &name : DataPrepC::get_udf_names()) {
        if (name.toLower() == own)
            continue;
        const QString saved = DataPrepC::get_udf_code(name);
        if (!saved.isEmpty())
            list << saved;
    }
    list << code;
    return list;
}

void FormulaDialog::_on_run_udf()
{
    if (_udf_thread) {
        // A second press stops the run in progress.
        _udf_runner->cancel();
        return;
    }
    _start_udf_job(false);
}

void FormulaDialog::_start_udf_job(bool registering)
{
    // All widgets are read here, before the thread starts, because the worker may not touch them.
    // A registering run evaluates no test call and so needs no code of other functions.
    const QString code = udf_code_text_edit->toPlainText();
    const QString test = ui->testUDFLineEdit->text();
    const QStringList code_list = registering ? QStringList() : _udf_code_for_run(code);
    _udf_runner = std::make_shared<PyRunner>(PyRunOptions{.timeout_ms = udf_run_timeout_ms});
    _udf_result = std::make_shared<UdfRunResult>();
    _udf_result->code = code;
    _udf_result->registering = registering;
    // The worker captures these copies and not the members, which _on_ignore_udf and
    // _finish_udf_run may reset while the worker still holds its own.
    auto runner = _udf_runner;
    auto result = _udf_result;
    // The user's code runs in a python3 process with a time limit, never on the window's thread.
    _udf_thread = QThread::create([runner, result, code, code_list, test, registering] {
        try {
            // The code is executed before it is validated, so a failing statement is reported as
            // such, with its line marked in the editor. A function that runs but is not acceptable
            // gives a plain message, and neither outcome sets `passed`.
            runner->exec_udf_code({code});
            const QString err = DataPrepC::validate_udf(code);
            if (!err.isEmpty()) {
                result->text = QStringLiteral("Error: ") + err;
                return;
            }
        } catch (...) {
            result->code_failed = true;
            result->text = Err::get_err_traceback();
            return;
        }
        if (registering) {
            result->passed = true;
            return;
        }
        if (test.isEmpty()) {
            result->text = QStringLiteral(
                "Error: Please enter the name of your udf and the parameters to test with. \nSuch as: udf_abc(123)");
            return;
        }
        // An error here belongs to the typed test call. It leaves `code_failed` unset, so no line
        // of the function's code is marked for it.
        try {
            result->text = runner->eval_udf_test(code_list, test);
        } catch (...) {
            result->text = QStringLiteral("Error in your test code: \n") + Err::get_err_traceback();
        }
    });
    // The dialog is the receiver, so the handler runs on the window's thread although the signal
    // comes from the worker.
    connect(_udf_thread, &QThread::finished, this, [this] { _finish_udf_run(); });
    ui->runUDFPushButton->setText(QStringLiteral("Stop"));
    ui->registerUDFPushButton->setEnabled(false);
    if (!registering)
        ui->udfTestResultLabel->setText(QStringLiteral("Running..."));
    _udf_thread->start();
}

void FormulaDialog::_finish_udf_run()
{
    // The result is held locally and the members are cleared before it is acted upon. Registering
    // can open a question, whose event loop lets the user go on, and by then the dialog must be
    // ready for another run.
    const std::shared_ptr<UdfRunResult> result = _udf_result;
    ui->runUDFPushButton->setText(QStringLiteral("Run"));
    ui->registerUDFPushButton->setEnabled(true);
    if (_udf_thread) {
        // The finished signal is sent just before the thread really ends, so this waits for the
        // rest before the object is handed over for deletion.
        _udf_thread->wait();
        _udf_thread->deleteLater();
    }
    _udf_thread = nullptr;
    _udf_runner.reset();
    _udf_result.reset();
    if (!result)
        return;
    // Failed code comes first, since it alone marks a line. A registering run that was turned down
    // by validation reaches the last branch and shows its message like a test run.
    if (result->code_failed)
        _highlight_error(result->code, result->text);
    else if (result->registering && result->passed)
        _register_udf(result->code);
    else
        ui->udfTestResultLabel->setText(result->text);
}

void FormulaDialog::_on_register_or_update_udf()
{
    if (_udf_thread)
        return;
    // The code runs first; code whose statements fail is not saved.
    _start_udf_job(true);
}

void FormulaDialog::_register_udf(const QString &code)
{
    const QString name = Step::get_method_name_in_code(code);
    if (name.isEmpty())
        return;
    // Functions are looked up in the store by their name in small letters, as
    // _add_used_udf_to_list does with the name from a formula, so a name with capitals is refused.
    if (name != name.toLower()) {
        ui->udfTestResultLabel->setText(QStringLiteral("UDF name must bu all small letters. E.g. ") + name.toLower());
        return;
    }
    const QString existing = DataPrepC::get_udf_code(name);
    // In edit mode the question comes only when the code now defines another existing function.
    const bool same_as_edited = edit_udf_mode && current_zlv_function
                                && current_zlv_function->name.toLower() == name;
    // Saving udf_a while editing udf_a asks nothing. If the edited code now defines udf_b and that
    // exists, the question comes. If udf_b is new it is saved without asking, and nothing here
    // removes udf_a.
    if (!existing.isEmpty() && !same_as_edited) {
        const auto answer = alertbox.question(
            name.toUpper() + QStringLiteral(" already exists.\nWould you like to overwrite?"),
            {.title = QStringLiteral("Overwrite UDF?"), .buttons = MsgBox::Yes | MsgBox::No,
             .default_button = MsgBox::No});
        if (answer != MsgBox::Yes)
            return;
    }
    try {
        DataPrepC::save_udf(name, code);
    } catch (const ZLVError &e) {
        // A failed save leaves the editor open with its text, so nothing typed is lost.
        ui->udfTestResultLabel->setText(QStringLiteral("Error: ") + e.message());
        return;
    }
    alertbox.information(name.toUpper() + QStringLiteral("() has been saved."), {.title = QStringLiteral("UDF Saved")});
    // Filling the tree again also gives the highlighter the new function's name.
    _populate_function_tree();
    ui->editUDFPushButton->hide();
    ui->deleteUDFPushButton->hide();
    _toggle_udf_editing_mode(false);
}

void FormulaDialog::_on_ignore_udf()
{
    // A Register still running the code saves nothing once the user has left the editor: its
    // result is dropped and the run stopped.
    if (_udf_thread && _udf_result && _udf_result->registering) {
        // _finish_udf_run then finds no result and just restores the buttons. A plain test run is
        // not stopped by leaving the editor and still writes its result into the label.
        _udf_result.reset();
        if (_udf_runner)
            _udf_runner->cancel();
    }
    _toggle_udf_editing_mode(false);
}

void FormulaDialog::_highlight_error(const QString &udf_code, const QString &err_details)
{
    ui->udfTestResultLabel->setText(err_details);
    const int p = err_details.indexOf(QLatin1String("line "));
    if (p < 0)
        return;
    const int q = err_details.indexOf(QLatin1Char(')'), p);
    if (q < 0)
        return;
    bool ok = false;
    const int n = err_details.mid(p + 5, q - p - 5).trimmed().toInt(&ok);
    if (!ok)
        return;
    QTextDocument *doc = udf_code_text_edit->document();
    const QTextBlock line = doc->findBlockByNumber(n - 1);
    QTextCursor cursor(doc);
    cursor.setPosition(line.isValid() ? line.position() : 0);
    const QTextBlock after = doc->findBlockByNumber(n);
    // The last line has no block after it and runs to the end of the code. A number beyond the
    // last line finds neither block, so the whole code is selected. The limit below is needed
    // because Qt's character count includes the closing paragraph mark, behind which the cursor
    // cannot be placed.
    const int end = after.isValid() && after.position() > 0 ? after.position() - 1 : int(udf_code.size());
    cursor.setPosition(std::min(end, doc->characterCount() - 1), QTextCursor::KeepAnchor);
    udf_code_text_edit->setTextCursor(cursor);
}
