#pragma once

#include "zelvorantcore/base/core_def.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

// The kind of a recipe step. A thin class around the enumeration so that the helpers read as
// StepType::is_load_step(t) while switch statements and comparisons work on the plain values.
class StepType
{
public:
    enum Value : int {
        UNKNOWN = 0,
        LOAD,
        SAVE,
        DELETE_COLUMNS,
        RENAME_COLUMN,
        RENAME_COLUMNS,
        RUN_FILTER,
        CHANGE_COLUMN_TYPE,
        SORT,
        RUN_FORMULA,
        ONE_HOT,
        CATEGORICAL_MAP,
        SPLIT_COLUMN,
        GROUP_BY,
        UPDATE_VALUES,
        HANDLE_MISSING,
        NODE_HANDLE_MISSING_INFER,
        JOIN,
        RUN_CODE,
        NODE_RUN_SQL,
        NODE_PREDICT,
        NODE_MODEL_BUILD,
    };

    constexpr StepType(Value value = UNKNOWN) : m_value(value) {} // NOLINT: used like the enum
    constexpr operator Value() const { return m_value; }          // NOLINT: switch and ==

    // "RUN_FILTER" for RUN_FILTER: the name used in stored recipes and on the wire.
    QString name() const;
    static std::optional<StepType> from_name(const QString &name);
    static QList<StepType> all();

    static bool is_load_step(StepType step_type) { return step_type == LOAD; }
    // Steps that only a Cloud Worker can carry out (the worker's SQL engine, model services).
    static bool is_node_only(StepType step_type);

private:
    Value m_value;
};

// The keys of a step's parameter map.
enum class StepParam : int {
    COLUMN_LIST,
    FROM_COLUMN_NAME,
    TO_COLUMN_NAME,
    COLUMNS_DICT,
    FILTER_EXPRESSION,
    COLUMN_NAME,
    COLUMN_TYPE,
    ASCENDING_LIST,
    NEW_COLUMN_NAME,
    FORMULA_EXPRESSION,
    UDF_DEF_CODE_LIST,
    COLUMN_PREFIX,
    COLUMN_SUFFIX,
    SPLIT_USING,
    NUMBER_OF_SPLITS,
    GROUP_BY_AGG_DICT,
    OLD_VALUE,
    NEW_VALUE,
    HANDLE_MISSING_TECHNIQUE,
    HANDLE_MISSING_CUSTOM_VALUE,
    CONN_CONF,
    RIGHT_WS_UUID,
    RIGHT_WS_NAME,
    LEFT_KEY_COLUMN_NAME,
    RIGHT_KEY_COLUMN_NAME,
    JOIN_TECHNIQUE,
    JOIN_SUFFIX_FOR_OVERLAP,
    JOIN_SUMMARY_COLUMN,
    NODE_ENG_CONF,
    CODE_BLOCK,
    CODE_BLOCK_IS_ENCODED,
    TABLE_NAME,
    MODEL_CONF,
    NODE_MODEL_MLFLOW_TRACKING_URI,
    NODE_MODEL_MLFLOW_MODEL_URI,
    NODE_MODEL_CONF_PATH,
    // A join's right worksheet recipe as it was when the join was recorded (stored recipe text):
    // what turns the right worksheet's source into the rows the join took.
    RIGHT_WS_STEP_LIST,
};

QString step_param_name(StepParam param);
std::optional<StepParam> step_param_from_name(const QString &name);

// Parameter values are plain QVariants: text, integers, doubles, booleans, null (an invalid
// QVariant), QVariantList, QVariantMap, QDateTime/QDate, and the objects of other core modules
// (connection, engine and model configurations) under their own parameters.
using StepParams = QMap<StepParam, QVariant>;

// How objects of other core modules (connection, engine and model configurations) held in
// parameter values are stored. The module that owns the object registers a codec once, under a
// tag that marks its stored form: {"$<tag>": <form>}.
struct StepValueCodec
{
    // The stored form of a value; nullopt when the value is not of this codec's kind.
    std::function<std::optional<QJsonValue>(const QVariant &)> to_json;
    // The value from its stored form; throws ZLVError on a malformed one.
    std::function<QVariant(const QJsonValue &)> from_json;
};
void register_step_value_codec(const QString &tag, StepValueCodec codec);

// Whether code carried by a step (a Python block, user-defined functions of a formula) may run.
// Steps read from a stored form come in untrusted: a worksheet file from elsewhere must not run
// code before the user agreed to it.
enum class CodeTrust { UNTRUSTED, TRUSTED };

// Thrown instead of running code that is not trusted yet. The step has not failed: it waits for
// the user's consent, so a replay should stop there and keep it in the recipe.
class CodeNotTrustedError : public UserError
{
public:
    using UserError::UserError;
};

class Step;
using StepPtr = std::shared_ptr<Step>;
using StepList = QList<StepPtr>;

// One recipe step: a type, its parameters and where it must run.
class Step
{
public:
    Step() = default;
    Step(StepType step_type, StepParams step_params = {});

    StepType step_type;
    StepParams step_params;
    // The order of the keys of a map parameter where it matters: a QVariantMap sorts its keys by
    // name, while a group-by's summaries keep the order in which the user named the columns.
    QMap<StepParam, QStringList> param_key_order;
    // Set by a command for a step that must run on the Cloud Worker.
    bool run_on_node = false;
    // See CodeTrust; steps made in this session are trusted.
    CodeTrust code_trust = CodeTrust::TRUSTED;

    QVariant param(StepParam key, const QVariant &fallback = {}) const
    {
        return step_params.value(key, fallback);
    }
    QString param_text(StepParam key) const { return step_params.value(key).toString(); }
    QStringList param_text_list(StepParam key) const;
    bool has_param(StepParam key) const { return step_params.contains(key); }
    // The keys of the map parameter `key` in their order: the one in param_key_order when it
    // names every key of the map once, else the map's own (by name).
    QStringList param_keys(StepParam key) const;
    // Sets a map parameter from (key, value) entries, keeping their order.
    void set_ordered_map_param(StepParam key, const QList<std::pair<QString, QVariant>> &entries);

    // The step as the recipe dialog lists it, e.g. "Filter: col[age] > 30".
    QString get_friendly_name() const;

    // True for a step that carries code to run: a Python block, a SQL statement, a formula with
    // user-defined functions, or a join whose right worksheet recipe holds such a step or cannot
    // be read.
    bool carries_code() const;
    // A join's right worksheet recipe (RIGHT_WS_STEP_LIST), as trusted as the join itself; empty
    // when the step holds none. Throws ZLVError on a malformed one.
    StepList right_ws_step_list() const;
    // The Python code of a RUN_CODE step, or the query of a NODE_RUN_SQL step, decoded when the
    // step holds it encoded.
    QString get_code_block() const;
    // Base64 of the UTF-8 bytes (standard alphabet, padded, no line breaks), and back; decoding
    // throws ZLVError on text that is not such Base64.
    static QString encode_code_block(const QString &code);
    static QString decode_code_block(const QString &encoded);
    // False when the step's code is held as bytes that are not UTF-8 text: shown as text, it
    // carries replacement characters, and writing that text back would change the bytes.
    bool code_block_is_utf8() const;

    // The name of the first top-level function that the Python code defines and whose name does
    // not start with "_"; empty when there is none.
    static QString get_method_name_in_code(const QString &code);
    // True for a name that a data-processing function may have: a Python identifier that does
    // not start with "_".
    static bool is_valid_method_name(const QString &name);

    // The stored form: {"step_type": "RUN_FILTER", "step_params": {"FILTER_EXPRESSION": ...},
    // "run_on_node": false}. Every value kind survives the round trip (see steps.cpp). A map
    // parameter's key order goes beside the parameters, {"param_key_order": {"GROUP_BY_AGG_DICT":
    // ["b", "a"]}}, where readers that do not know it pass it by.
    QJsonObject to_json() const;
    // Throws ZLVError on a malformed stored form or an unknown step type or parameter.
    static Step from_json(const QJsonObject &json, CodeTrust trust = CodeTrust::UNTRUSTED);

    // Parameters equal value by value (doubles by value, lists and maps deeply).
    bool operator==(const Step &other) const;
    bool operator!=(const Step &other) const { return !(*this == other); }
};

StepPtr make_step(StepType step_type, StepParams step_params = {});

// The stored form of a whole recipe, and back (throws ZLVError naming the failing entry).
QJsonArray steps_to_json(const StepList &step_list);
StepList steps_from_json(const QJsonArray &json, CodeTrust trust = CodeTrust::UNTRUSTED);
// A copy of every step, for editors that must not touch the recipe they were given.
StepList deep_copy_steps(const StepList &step_list);

// True when any step of the list carries code (see Step::carries_code).
bool has_code_step(const StepList &step_list);
// True when any step carries code that is not trusted yet.
bool has_untrusted_code_step(const StepList &step_list);
// Marks every step as trusted, once the user agreed to run the code of a worksheet file.
void trust_code_steps(const StepList &step_list);

// One parameter value to and from its stored form; exposed for the stored forms of other
// records that hold step values.
QJsonValue step_value_to_json(const QVariant &value);
QVariant step_value_from_json(const QJsonValue &json);
// Value equality that compares numbers by value and descends into lists and maps.
bool step_values_equal(const QVariant &a, const QVariant &b);

Q_DECLARE_METATYPE(StepPtr)
