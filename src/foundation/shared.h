#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

#include <concepts>
#include <cstdint>
#include <optional>

// The client's fixed values. Class-level constants only; names ending in _MSEC are
// milliseconds, _SEC/_SECS seconds and _DAYS days.
class AppDef
{
public:
    AppDef() = delete;

    // Version and configuration folder. The folder name is informative: readers take the
    // configuration folder from CoreDef.
    static inline const QString CONFIG_DIR = QStringLiteral(".zelvorant");
    static inline const QString APP_VERSION = QStringLiteral("23.3.3");

    // Switches.
    static constexpr bool WARN_WHILE_GUI_CLOSING = true;
    static constexpr bool TRACE_MEMORY = false;

    // Pages and the tab holder.
    static inline const QString TAB_WIDGET_NAME_PREFIX = QStringLiteral("tabwidget_");
    static constexpr int MAX_OPEN_WS = 100;
    static inline const QString HELP_TAB_NAME = QStringLiteral("Docs");
    static inline const QString TUTORIAL_TAB_NAME = QStringLiteral("Tutorial");
    static constexpr int TAB_ID_EXPLORE = 0;
    static constexpr int TAB_ID_CLOUD = 1;
    static constexpr int NAVIGATE_BOX_MIN_HEIGHT = 200;
    // A fraction of the screen (0.75), not a percentage.
    static constexpr double SHEETPAGE_LEFT_SECTION_SCREEN_PERCENT = 0.75;

    // Main window, status bar and start-up.
    static constexpr int STATUS_DISPLAY_LETTER_PER_MSEC = 90;
    static constexpr int MAIN_WIN_DEF_WIDTH = 1456;
    static constexpr int MAIN_WIN_DEF_HEIGHT = 791;
    static constexpr int ASK_TO_SHOW_TUTORIALS_IN_DAYS = 120;
    static constexpr int CHECK_NEW_NODE_VERSION_DAYS = 1;
    // Counted in characters of the log text.
    static constexpr int APP_LOG_TO_VIEW_MAX_BYTES = 25600;

    // Worksheet page.
    static constexpr double DONT_PREVIEW_IF_LOAD_TIME_LESS_THAN_SECS = 0.5;
    static constexpr int COPY_ROWS_ASK_IF_BIGGER = 100000;
    static constexpr int ROWS_TO_DISPLAY_UP_AND_DOWN_ON_COLUMN_CLICK = 100;
    static constexpr int ASK_USER_TO_ONE_HOT_IF_UNIQUE_VALUE_MORE_THAN = 50;
    static constexpr int MAX_UNIQUE_VALUES_TO_GET = 50000;
    static constexpr int SLEEP_TO_DISPLAY_TAB_IS_BUSY_SEC = 2;
    static constexpr int MAX_RECOMMENDED_ROWS_TO_SAVE = 50000;

    // Charts. The type names are compared exactly, capitals and blanks included.
    static inline const QString GRAPH_HIST = QStringLiteral("Histogram");
    static inline const QString GRAPH_BOXPLOT = QStringLiteral("Boxplot");
    static inline const QString GRAPH_PLOT = QStringLiteral("Plot");
    static inline const QString GRAPH_BAR = QStringLiteral("Bar");
    static inline const QString GRAPH_BARH = QStringLiteral("Horizontal Bar");
    static inline const QString GRAPH_SCATTER = QStringLiteral("Scatter Plot");
    static constexpr double GRAPH_HIST_R_WIDTH = 0.7;
    static inline const QString GRAPH_SCATTER_SIZE_LOC = QStringLiteral("lower right");
    static inline const QString GRAPH_SCATTER_COLOR_LOC = QStringLiteral("upper left");
    static constexpr double GRAPH_MULTI_LAYER_ALPHA = 0.9;
    static constexpr int GRAPH_FIG_SIZE_WIDTH = 8;
    static constexpr int GRAPH_FIG_SIZE_HEIGHT = 6;
    static constexpr int GRAPH_RENDERER_CHUNK_SIZE = 5000;

    // Mini histogram.
    static constexpr int M_HIST_MAX_WIDTH = 200;
    static constexpr int M_HIST_MIN_WIDTH = 50;
    static constexpr int M_HIST_WITH_LABELS_MAX_WIDTH = 300;
    static constexpr int M_HIST_MIN_MAX_HEIGHT = 52;
    static constexpr int M_HIST_TOOL_TIP_DURATION = 60000;

    // Formulas.
    static constexpr int MAX_CHAR_LEN_FOR_GENERATED_FORMULA_NAME = 50;
    static inline const QString FORMULA_MISSING_PARAM_PLACEHOLDER = QStringLiteral("___");

    // Excel export and models.
    static constexpr int EXCEL_EXPORT_DEFAULT_SAMPLE_COUNT = 1000;
    static constexpr int RECOMMENDED_TRAINING_SIZE = 100000;
    static constexpr int RECOMMENDED_EXCEL_ROWS_TO_EXPORT_IN_MODEL = 100;
    static constexpr int CHECK_IF_MODEL_COMPLETED_SEC = 2;
    static constexpr int MAX_SUBSEQUENT_WEBS_ERRORS_ACCEPTED = 10;
    // Bytes; one more than the largest unsigned 32-bit number, so 64 bits.
    static constexpr std::int64_t WARN_FOR_LOW_RAM_MODEL_AMI = 4294967296LL;
    static constexpr std::int64_t WARN_FOR_LOW_RAM_MODEL_CONTAINER = 1073741824LL;
    static constexpr int MODEL_DETAILS_DIALOG_REFRESH_INTERVAL_MSEC = 1000;

    // Cloud Workers.
    static inline const QString CLOUD_INSTANCE_DEFAULT_NAME_PREFIX = QStringLiteral("Worker-");
    static constexpr int SLEEP_TO_RECHECK_NODE_WS_IS_NOT_BUSY_MSEC = 1000;
    // A whole percentage (10), not a fraction.
    static constexpr int FLEETPAGE_COLUMN_PADDING_PERCENT = 10;
    static constexpr int FLEETPAGE_COLUMN_MAX_PADDING = 20;
    static constexpr int SLEEP_TO_RECHECK_PROFILE = 3;
    static constexpr int WARN_IF_NODE_HAS_LESS_WORKERS_THAN = 3;

    // Code pages.
    static constexpr int TBL_VIEW_FONT_SIZE_INCREMENT = 0;
    static constexpr int TBL_VIEW_VERTICAL_HEADER_INCREMENT = 10;
    static constexpr int SQL_DEFAULT_MAX_COLS_TO_ADD = 50;
    static constexpr int SQL_DEFAULT_COLS_PER_LINE = 5;
};

// Stateless text helpers shared by pages, dialogs and tree models. Lengths count characters
// (code points), not UTF-16 units.
class TextUtil
{
public:
    TextUtil() = delete;

    // A size in bytes for people: "512 bytes", "~3 KB", "12 MB", "1.5 GB". An absent or zero
    // count gives "". A real count below 1024 keeps its decimal form ("512.5 bytes").
    static QString bytes_to_text(std::optional<std::int64_t> byte_num, bool estimated = false);
    static QString bytes_to_text(double byte_num, bool estimated = false);
    template <std::integral T>
    static QString bytes_to_text(T byte_num, bool estimated = false)
    {
        return bytes_to_text(std::optional<std::int64_t>(std::int64_t(byte_num)), estimated);
    }

    // A row count: "999", "~12K", "1.2 million".
    static QString rows_to_text(std::int64_t row_count, bool estimated, bool long_text);
    static QString rows_to_text(double row_count, bool estimated, bool long_text);
    template <std::integral T>
    static QString rows_to_text(T row_count, bool estimated, bool long_text)
    {
        return rows_to_text(std::int64_t(row_count), estimated, long_text);
    }

    // Best similarity of search_key against any single word of text; 0.0 when text has no word.
    static double fuzzy_search_multi_word(const QString &search_key, const QString &text);

    // The one rule for page names: anything but ASCII letters, digits, blank, "." and "-"
    // becomes "_", runs of "__" and double blanks collapse, and names over 20 characters
    // become their first 10 characters, "..", and their last 8 (unless shorten is false: the
    // name in full, as Save As proposes it for a file).
    static QString clean_tab_name(const QString &tab_name, bool shorten = true);

    // Similarity of the whole of text against search_key (gestalt pattern matching), 0.0 to 1.0.
    // Characters compare exactly: callers fold case themselves.
    static double fuzzy_search(const QString &search_key, const QString &text);

    // The gestalt pattern-matching ratio of a against b: 2 * matched / (len(a) + len(b)).
    static double similarity_ratio(const QString &a, const QString &b);
};

// Short display texts of numbers for grids, histograms and dialogs. Floating-point values take
// a number of decimals by size band, then lose trailing zeros and a bare point. The decimal
// point is always "." and no text carries a thousands separator, whatever the locale.
class NumberFormatUtil
{
public:
    // use_thousand_separator is kept for callers' sake: grouping is never applied.
    explicit NumberFormatUtil(bool use_less_space = false, bool use_thousand_separator = true);

    QString format_float(double value) const;
    QString format_int(std::int64_t value) const;
    // Throws ZLVError for a value that is not an integer (a truth value counts as one).
    QString format_int(const QVariant &value) const;
    // Floating-point values as format_float, integers and truth values as format_int, anything
    // else as its plain text ("None" for no value). A failure gives the plain text, or is passed
    // on while CoreDef::DEBUG is on.
    QString format_number(const QVariant &value) const;

    bool use_less_space() const { return _use_less_space; }
    QString decimal_point() const { return QStringLiteral("."); }
    // The number of decimals of the band that value falls into.
    int decimals_for(double value) const;

    // The plain text form of a value of any kind, as format_number falls back to it.
    static QString plain_text(const QVariant &value);

private:
    bool _use_less_space = false;
    // Decimals of the seven bands: below 0.01 (every negative value included), 1, 1000, 10000,
    // 100000, 9999999, and above (or not a number).
    int _band_decimals[7] = {};
};

// The aggregation methods of the group-by dialog: display names and the data-frame names the
// group-by step applies.
class ZLVGenericUtil
{
public:
    ZLVGenericUtil() = delete;

    // The eleven display names, in display order; a new list on every call.
    static QStringList get_aggregation_gui_options();
    // "Mean (Average)" -> "mean", "Std. Dev" -> "std", ...; other texts come back lower-cased.
    static QString aggregation_gui_to_code_text(const QString &aggregation_gui_text);
};
