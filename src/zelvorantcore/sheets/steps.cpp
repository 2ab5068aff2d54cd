/*
 * Turns the steps of a worksheet recipe into JSON and back, and answers questions about them:
 * whether they carry code, whether two are equal, how they read in a list. The data path is
 * recursive: steps_to_json() calls Step::to_json(), which sends each parameter through
 * step_value_to_json(), and steps_from_json() walks the same way back, each level adding the step
 * or parameter to the error text. Names come from two tables, and kinds of values unknown to plain
 * JSON come from a codec list shared by the whole process behind a mutex. Trust in code is not
 * part of the stored form; the caller of the reading functions passes it in.
 */
#include "steps.h"

#include "api_base.h"
#include "model_conf.h"
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/engine/python/pyrunner.h"

#include <QDate>
#include <QDateTime>
#include <QJsonDocument>
#include <QMutex>
#include <QRegularExpression>
#include <QStringDecoder>

#include <cmath>
#include <vector>

namespace {

struct TypeName
{
    StepType::Value type;
    const char *name;
};

// These names are the stored form of a step's type, so changing one makes recipes saved with it
// unreadable. A type without an entry gets the name "UNKNOWN" from StepType::name(), which
// Step::from_json() refuses. The order here is also the order StepType::all() answers in.
constexpr TypeName TYPE_NAMES[] = {
    {StepType::UNKNOWN, "UNKNOWN"},
    {StepType::LOAD, "LOAD"},
    {StepType::SAVE, "SAVE"},
    {StepType::DELETE_COLUMNS, "DELETE_COLUMNS"},
    {StepType::RENAME_COLUMN, "RENAME_COLUMN"},
    {StepType::RENAME_COLUMNS, "RENAME_COLUMNS"},
    {StepType::RUN_FILTER, "RUN_FILTER"},
    {StepType::CHANGE_COLUMN_TYPE, "CHANGE_COLUMN_TYPE"},
    {StepType::SORT, "SORT"},
    {StepType::RUN_FORMULA, "RUN_FORMULA"},
    {StepType::ONE_HOT, "ONE_HOT"},
    {StepType::CATEGORICAL_MAP, "CATEGORICAL_MAP"},
    {StepType::SPLIT_COLUMN, "SPLIT_COLUMN"},
    {StepType::GROUP_BY, "GROUP_BY"},
    {StepType::UPDATE_VALUES, "UPDATE_VALUES"},
    {StepType::HANDLE_MISSING, "HANDLE_MISSING"},
    {StepType::NODE_HANDLE_MISSING_INFER, "NODE_HANDLE_MISSING_INFER"},
    {StepType::JOIN, "JOIN"},
    {StepType::RUN_CODE, "RUN_CODE"},
    {StepType::NODE_RUN_SQL, "NODE_RUN_SQL"},
    {StepType::NODE_PREDICT, "NODE_PREDICT"},
    {StepType::NODE_MODEL_BUILD, "NODE_MODEL_BUILD"},
};

struct ParamName
{
    StepParam param;
    const char *name;
};

// These names are the keys of "step_params" and of "param_key_order" in a stored step.
// Step::from_json() throws for a parameter name it does not find here, so an entry has to stay as
// long as stored recipes use it.
constexpr ParamName PARAM_NAMES[] = {
    {StepParam::COLUMN_LIST, "COLUMN_LIST"},
    {StepParam::FROM_COLUMN_NAME, "FROM_COLUMN_NAME"},
    {StepParam::TO_COLUMN_NAME, "TO_COLUMN_NAME"},
    {StepParam::COLUMNS_DICT, "COLUMNS_DICT"},
    {StepParam::FILTER_EXPRESSION, "FILTER_EXPRESSION"},
    {StepParam::COLUMN_NAME, "COLUMN_NAME"},
    {StepParam::COLUMN_TYPE, "COLUMN_TYPE"},
    {StepParam::ASCENDING_LIST, "ASCENDING_LIST"},
    {StepParam::NEW_COLUMN_NAME, "NEW_COLUMN_NAME"},
    {StepParam::FORMULA_EXPRESSION, "FORMULA_EXPRESSION"},
    {StepParam::UDF_DEF_CODE_LIST, "UDF_DEF_CODE_LIST"},
    {StepParam::COLUMN_PREFIX, "COLUMN_PREFIX"},
    {StepParam::COLUMN_SUFFIX, "COLUMN_SUFFIX"},
    {StepParam::SPLIT_USING, "SPLIT_USING"},
    {StepParam::NUMBER_OF_SPLITS, "NUMBER_OF_SPLITS"},
    {StepParam::GROUP_BY_AGG_DICT, "GROUP_BY_AGG_DICT"},
    {StepParam::OLD_VALUE, "OLD_VALUE"},
    {StepParam::NEW_VALUE, "NEW_VALUE"},
    {StepParam::HANDLE_MISSING_TECHNIQUE, "HANDLE_MISSING_TECHNIQUE"},
    {StepParam::HANDLE_MISSING_CUSTOM_VALUE, "HANDLE_MISSING_CUSTOM_VALUE"},
    {StepParam::CONN_CONF, "CONN_CONF"},
    {StepParam::RIGHT_WS_UUID, "RIGHT_WS_UUID"},
    {StepParam::RIGHT_WS_NAME, "RIGHT_WS_NAME"},
    {StepParam::LEFT_KEY_COLUMN_NAME, "LEFT_KEY_COLUMN_NAME"},
    {StepParam::RIGHT_KEY_COLUMN_NAME, "RIGHT_KEY_COLUMN_NAME"},
    {StepParam::JOIN_TECHNIQUE, "JOIN_TECHNIQUE"},
    {StepParam::JOIN_SUFFIX_FOR_OVERLAP, "JOIN_SUFFIX_FOR_OVERLAP"},
    {StepParam::JOIN_SUMMARY_COLUMN, "JOIN_SUMMARY_COLUMN"},
    {StepParam::NODE_ENG_CONF, "NODE_ENG_CONF"},
    {StepParam::CODE_BLOCK, "CODE_BLOCK"},
    {StepParam::CODE_BLOCK_IS_ENCODED, "CODE_BLOCK_IS_ENCODED"},
    {StepParam::TABLE_NAME, "TABLE_NAME"},
    {StepParam::MODEL_CONF, "MODEL_CONF"},
    {StepParam::NODE_MODEL_MLFLOW_TRACKING_URI, "NODE_MODEL_MLFLOW_TRACKING_URI"},
    {StepParam::NODE_MODEL_MLFLOW_MODEL_URI, "NODE_MODEL_MLFLOW_MODEL_URI"},
    {StepParam::NODE_MODEL_CONF_PATH, "NODE_MODEL_CONF_PATH"},
    {StepParam::RIGHT_WS_STEP_LIST, "RIGHT_WS_STEP_LIST"},
};

// Tags of the stored forms of values that plain JSON cannot tell apart.
const QString FLOAT_TAG = QStringLiteral("$float");
const QString DATETIME_TAG = QStringLiteral("$datetime");
const QString DATE_TAG = QStringLiteral("$date");
// Beside "step_params" in a stored step: parameter name -> its map's keys in order.
const QString PARAM_KEY_ORDER = QStringLiteral("param_key_order");

// One kind of value that another module taught this one to store. Its to_json answers an empty
// optional for a value that is not of its kind, which is how step_value_to_json() finds the right
// codec by trying them in turn.
struct RegisteredCodec
{
    QString tag; // with its "$"
    StepValueCodec codec;
};

// Guards the list codecs() returns. As a static inside a function it is made on first use, so a
// codec can be registered even while other static objects of the process are still being built.
QMutex &codec_mutex()
{
    static QMutex mutex;
    return mutex;
}

// Gives the live list by reference, so a caller must hold codec_mutex() for as long as it uses the
// reference. Code that runs a codec takes codecs_snapshot() instead.
std::vector<RegisteredCodec> &codecs()
{
    static std::vector<RegisteredCodec> list;
    return list;
}

// Answers a copy, so codecs run without the mutex held: a codec may then call step_value_to_json()
// for a value inside its own, which comes back here and would deadlock on a lock still held.
std::vector<RegisteredCodec> codecs_snapshot()
{
    // The library's own kinds are known before any value is read or written: a fresh process
    // reads a worksheet file before it has made any value of those kinds itself.
    register_api_base_step_codecs();
    // Both registrations stand before the lock because register_step_value_codec() takes the same
    // non-recursive mutex. Repeating them for each snapshot does not grow the list, since a tag
    // that is already there has its codec replaced.
    register_model_step_codecs();
    QMutexLocker locker(&codec_mutex());
    return codecs();
}

// A QStringList counts as a list like a QVariantList, so a parameter set from column names in code
// equals the same parameter read from JSON, which comes back as a QVariantList of texts.
bool is_list(const QVariant &value)
{
    const int id = value.typeId();
    return id == QMetaType::QVariantList || id == QMetaType::QStringList;
}

bool is_map(const QVariant &value)
{
    const int id = value.typeId();
    return id == QMetaType::QVariantMap || id == QMetaType::QVariantHash;
}

bool is_integer(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
        return true;
    default:
        return false;
    }
}

bool is_floating(const QVariant &value)
{
    const int id = value.typeId();
    return id == QMetaType::Double || id == QMetaType::Float;
}

// Text of a double for the "$float" form. 17 significant digits are enough to give back the same
// double when read; inf and nan get fixed words, which step_value_from_json() compares literally
// before it tries to read a number.
QString float_text(double value)
{
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    return QString::number(value, 'g', 17);
}

// A key "$float" is stored as "$$float" and "$$x" as "$$$x". step_value_from_json() takes exactly
// one "$" off again, so any number of leading signs survives the round trip.
QString escape_map_key(const QString &key)
{
    return key.startsWith(QLatin1Char('$')) ? QLatin1Char('$') + key : key;
}

// Makes one line of the text, with each run of white space turned into one blank, and cuts it to
// max_len characters with the dots counted in: of 200 characters, 157 stay and "..." makes 160. It
// is for display only, as the cut text cannot be restored.
QString shorten(QString text, int max_len = 160)
{
    text = text.simplified();
    if (text.size() > max_len)
        text = text.left(max_len - 3) + QStringLiteral("...");
    return text;
}

// Text of a value for step titles. Null is tested first, so a null text shows as BLANK while an
// empty one shows as a pair of quotes. The quotes also tell the text '5' from the number 5.
// Doubles get 15 digits here, not the 17 of the stored form, so 0.1 reads as 0.1 and not as
// 0.10000000000000001.
QString value_text(const QVariant &value)
{
    if (value.isNull() || !value.isValid())
        return QStringLiteral("BLANK");
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    if (is_floating(value))
        return QString::number(value.toDouble(), 'g', 15);
    if (value.typeId() == QMetaType::QString)
        return QLatin1Char('\'') + value.toString() + QLatin1Char('\'');
    if (value.typeId() == QMetaType::QDateTime)
        return value.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return value.toString();
}

QString join_columns(const QStringList &columns)
{
    return columns.isEmpty() ? QStringLiteral("(none)") : columns.join(QStringLiteral(", "));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// StepType and StepParam names

QString StepType::name() const
{
    for (const auto &entry : TYPE_NAMES) {
        if (entry.type == m_value)
            return QString::fromLatin1(entry.name);
    }
    return QStringLiteral("UNKNOWN");
}

// The match is exact, including case. "UNKNOWN" is in the table and so is found as a type; a
// caller that needs a real step type has to refuse it itself, as Step::from_json() does.
std::optional<StepType> StepType::from_name(const QString &name)
{
    for (const auto &entry : TYPE_NAMES) {
        if (name == QLatin1String(entry.name))
            return StepType(entry.type);
    }
    return std::nullopt;
}

// UNKNOWN is left out because it marks the lack of a type and cannot be read back as a step.
QList<StepType> StepType::all()
{
    QList<StepType> list;
    for (const auto &entry : TYPE_NAMES) {
        if (entry.type != UNKNOWN)
            list << StepType(entry.type);
    }
    return list;
}

// Looks at the type alone. A step of another type can still need a worker because of its
// run_on_node mark or its parameters, which is_node_only_step() takes into account.
bool StepType::is_node_only(StepType step_type)
{
    switch (step_type) {
    case NODE_HANDLE_MISSING_INFER:
    case NODE_RUN_SQL:
    case NODE_PREDICT:
    case NODE_MODEL_BUILD:
        return true;
    default:
        return false;
    }
}

// A parameter without a table entry is given as its number, which keeps error texts usable;
// step_param_from_name() does not turn such a number back into a parameter.
QString step_param_name(StepParam param)
{
    for (const auto &entry : PARAM_NAMES) {
        if (entry.param == param)
            return QString::fromLatin1(entry.name);
    }
    return QString::number(int(param));
}

std::optional<StepParam> step_param_from_name(const QString &name)
{
    for (const auto &entry : PARAM_NAMES) {
        if (name == QLatin1String(entry.name))
            return entry.param;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Stored form of values
//
// Text, booleans, null, integers, lists and maps are plain JSON. JSON cannot tell 2.0 from 2 nor
// hold inf and nan, so a double is a plain JSON number only when it has a fraction; otherwise it
// is {"$float": "2"}. Date-times are {"$datetime": ISO text}, dates {"$date": ISO text}, and
// objects of other modules {"$<codec tag>": form}. Map keys that begin with "$" get one more "$",
// so no map a user made (column names are outside input) can pass for a tagged value.

void register_step_value_codec(const QString &tag, StepValueCodec codec)
{
    // Held over both the search and the change, so two threads registering the same tag cannot
    // both append it. A later registration of a tag replaces the earlier codec in its old place.
    // The tags "float", "datetime" and "date" are taken: reading tests for them before it looks at
    // any codec.
    QMutexLocker locker(&codec_mutex());
    const QString full_tag = QLatin1Char('$') + tag;
    for (auto &entry : codecs()) {
        if (entry.tag == full_tag) {
            entry.codec = std::move(codec);
            return;
        }
    }
    codecs().push_back({full_tag, std::move(codec)});
}

// Stores one value, calling itself for the items of lists and maps. The plain kinds are tried
// first and the registered codecs last, so a codec only sees values nothing above it took. A value
// no codec takes throws ZLVError rather than being dropped, since a recipe missing a parameter
// would replay differently.
QJsonValue step_value_to_json(const QVariant &value)
{
    if (!value.isValid() || value.isNull()) {
        // A null QString or an invalid variant: both are a missing value.
        if (!value.isValid() || value.typeId() != QMetaType::QString)
            return QJsonValue::Null;
    }
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::QString:
        return value.toString();
    // The kind is not kept for bytes: they are taken as UTF-8 and come back from JSON as text.
    case QMetaType::QByteArray:
        return QString::fromUtf8(value.toByteArray());
    case QMetaType::QDateTime:
        return QJsonObject{{DATETIME_TAG, value.toDateTime().toString(Qt::ISODateWithMs)}};
    case QMetaType::QDate:
        return QJsonObject{{DATE_TAG, value.toDate().toString(Qt::ISODate)}};
    default:
        break;
    }
    if (is_integer(value)) {
        // An unsigned number above INT64_MAX does not fit the signed integer that JSON values hold
        // here, so it is stored as a double: 9223372036854775808 becomes {"$float":
        // "9.2233720368547758e+18"} and is read back as floating point. Smaller unsigned numbers
        // stay integers.
        if (value.typeId() == QMetaType::ULongLong && value.toULongLong() > quint64(INT64_MAX))
            return QJsonObject{{FLOAT_TAG, float_text(value.toDouble())}};
        return QJsonValue(value.toLongLong());
    }
    if (is_floating(value)) {
        const double number = value.toDouble();
        // 2.5 has a fraction and is written as it is. 2.0 equals its truncated value, so it
        // becomes {"$float": "2"}; written plainly it would come back as the integer 2, which
        // step_values_equal() holds to be a different value. The finite test sends inf and nan the
        // tagged way too.
        if (std::isfinite(number) && std::trunc(number) != number)
            return number;
        return QJsonObject{{FLOAT_TAG, float_text(number)}};
    }
    if (is_list(value)) {
        QJsonArray array;
        for (const QVariant &item : value.toList())
            array.append(step_value_to_json(item));
        return array;
    }
    if (is_map(value)) {
        QJsonObject object;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            object.insert(escape_map_key(it.key()), step_value_to_json(it.value()));
        return object;
    }
    // The first codec that answers a form wins, in the order of registration, and its tag becomes
    // the single key of the object. Two codecs that accept the same value would therefore always
    // store it under the earlier one's tag.
    for (const auto &entry : codecs_snapshot()) {
        if (const auto form = entry.codec.to_json(value))
            return QJsonObject{{entry.tag, *form}};
    }
    throw ZLVError(QStringLiteral("Cannot store a step value of type %1")
                       .arg(QString::fromLatin1(value.typeName())));
}

// The inverse of step_value_to_json(). Null and a missing value both give an invalid QVariant, and
// lists and maps are read item by item through this same function. Damaged or unknown tagged forms
// throw ZLVError, so a step is never built with a value that was silently replaced.
QVariant step_value_from_json(const QJsonValue &json)
{
    switch (json.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return {};
    case QJsonValue::Bool:
        return json.toBool();
    case QJsonValue::String:
        return json.toString();
    case QJsonValue::Double: {
        // Integers written by us come back as qint64; numbers with a fraction as double.
        const QVariant number = json.toVariant();
        if (number.typeId() == QMetaType::LongLong || number.typeId() == QMetaType::Int)
            return number.toLongLong();
        return json.toDouble();
    }
    case QJsonValue::Array: {
        QVariantList list;
        for (const QJsonValue &item : json.toArray())
            list << step_value_from_json(item);
        return list;
    }
    case QJsonValue::Object:
        break;
    }
    const QJsonObject object = json.toObject();
    // An object is a tagged value only if it has exactly one key and that key begins with a single
    // "$". {"$float": "2"} is the number 2.0, while {"$$float": "2"} is a user's map with the one
    // key "$float". An object with several keys is always a map.
    if (object.size() == 1 && object.begin().key().startsWith(QLatin1Char('$'))
        && !object.begin().key().startsWith(QStringLiteral("$$"))) {
        const QString tag = object.begin().key();
        const QJsonValue form = object.begin().value();
        if (tag == FLOAT_TAG) {
            const QString text = form.toString();
            if (text == QLatin1String("nan"))
                return std::nan("");
            if (text == QLatin1String("inf"))
                return HUGE_VAL;
            if (text == QLatin1String("-inf"))
                return -HUGE_VAL;
            bool ok = false;
            const double number = text.toDouble(&ok);
            if (!ok)
                throw ZLVError(QStringLiteral("Malformed number in a stored step: %1").arg(text));
            return number;
        }
        if (tag == DATETIME_TAG) {
            const QDateTime moment = QDateTime::fromString(form.toString(), Qt::ISODateWithMs);
            if (!moment.isValid())
                throw ZLVError(QStringLiteral("Malformed date and time in a stored step: %1")
                                   .arg(form.toString()));
            return moment;
        }
        if (tag == DATE_TAG) {
            const QDate date = QDate::fromString(form.toString(), Qt::ISODate);
            if (!date.isValid())
                throw ZLVError(
                    QStringLiteral("Malformed date in a stored step: %1").arg(form.toString()));
            return date;
        }
        for (const auto &entry : codecs_snapshot()) {
            if (entry.tag == tag)
                return entry.codec.from_json(form);
        }
        throw ZLVError(QStringLiteral("Unknown kind of value in a stored step: %1").arg(tag));
    }
    QVariantMap map;
    for (auto it = object.begin(); it != object.end(); ++it) {
        QString key = it.key();
        // Writing doubles the sign of each key that begins with "$", so in a real map a single
        // leading "$" cannot come from step_value_to_json(). Such a key is reported as damage
        // instead of being guessed at.
        if (key.startsWith(QStringLiteral("$$")))
            key.remove(0, 1);
        else if (key.startsWith(QLatin1Char('$')))
            throw ZLVError(QStringLiteral("Malformed map key in a stored step: %1").arg(key));
        map.insert(key, step_value_from_json(it.value()));
    }
    return map;
}

// Compares by what the stored form keeps, not by the exact C++ type: an int 2 equals a qint64 2,
// and a QStringList equals a QVariantList with the same texts, but 2 differs from 2.0. The order
// of the tests matters: nulls, then lists, maps and numbers are settled before the strict type
// comparison at the end, which would call many of these pairs different.
bool step_values_equal(const QVariant &a, const QVariant &b)
{
    // A null text is not counted as null here, in line with step_value_to_json(), which stores it
    // as text. It therefore equals an empty text and differs from an invalid value.
    const bool a_null = !a.isValid() || (a.isNull() && a.typeId() != QMetaType::QString);
    const bool b_null = !b.isValid() || (b.isNull() && b.typeId() != QMetaType::QString);
    if (a_null || b_null)
        return a_null == b_null;
    if (is_list(a) || is_list(b)) {
        if (!is_list(a) || !is_list(b))
            return false;
        const QVariantList la = a.toList();
        const QVariantList lb = b.toList();
        if (la.size() != lb.size())
            return false;
        for (qsizetype i = 0; i < la.size(); ++i) {
            if (!step_values_equal(la[i], lb[i]))
                return false;
        }
        return true;
    }
    if (is_map(a) || is_map(b)) {
        if (!is_map(a) || !is_map(b))
            return false;
        const QVariantMap ma = a.toMap();
        const QVariantMap mb = b.toMap();
        // With equal sizes, finding each key of one map in the other is enough; the other cannot
        // have a key left over.
        if (ma.size() != mb.size())
            return false;
        for (auto it = ma.cbegin(); it != ma.cend(); ++it) {
            if (!mb.contains(it.key()) || !step_values_equal(it.value(), mb.value(it.key())))
                return false;
        }
        return true;
    }
    const bool a_num = is_integer(a) || is_floating(a);
    const bool b_num = is_integer(b) || is_floating(b);
    if (a_num || b_num) {
        if (!a_num || !b_num || is_floating(a) != is_floating(b))
            return false;
        if (is_integer(a))
            return a.toLongLong() == b.toLongLong();
        const double x = a.toDouble();
        const double y = b.toDouble();
        // nan is not equal to itself in C++, so without the second test a step holding nan would
        // differ from its own copy.
        return x == y || (std::isnan(x) && std::isnan(y));
    }
    if (a.typeId() != b.typeId())
        return false;
    return a == b;
}

// ---------------------------------------------------------------------------------------------
// Step

Step::Step(StepType step_type, StepParams step_params)
    : step_type(step_type), step_params(std::move(step_params))
{}

// A parameter that is not set gives an empty list, so callers cannot tell it from a list stored
// empty.
QStringList Step::param_text_list(StepParam key) const
{
    QStringList list;
    for (const QVariant &item : step_params.value(key).toList())
        list << item.toString();
    return list;
}

// A QVariantMap sorts its keys, so the user's order lives beside it in param_key_order and is used
// only while it names exactly the map's keys. For a map with a and b, the order [b, a] sorts to
// [a, b] and is answered as it is; [a, a] or [b, c] does not match, and the sorted keys are
// answered instead. Code may thus change the map directly without breaking this method.
QStringList Step::param_keys(StepParam key) const
{
    const QStringList keys = step_params.value(key).toMap().keys();
    const auto order = param_key_order.constFind(key);
    if (order == param_key_order.cend() || order->size() != keys.size())
        return keys;
    QStringList sorted = *order;
    sorted.sort();
    // Map keys are sorted the same way (QString's operator<), so equal lists mean each key once.
    return sorted == keys ? *order : keys;
}

// Sets the map and its order together so that they agree. A name given twice keeps its first place
// and its last value: (b, 1), (a, 2), (b, 3) gives the order [b, a] with b = 3. Recording the
// repeat in the order would make its size differ from the map's, and param_keys() would then pass
// it by.
void Step::set_ordered_map_param(StepParam key, const QList<std::pair<QString, QVariant>> &entries)
{
    QVariantMap map;
    QStringList order;
    for (const auto &[name, value] : entries) {
        if (!map.contains(name))
            order << name;
        map.insert(name, value);
    }
    step_params.insert(key, map);
    param_key_order.insert(key, order);
}

// Tells whether running the step would run code that came with it. Besides code and SQL steps this
// covers formulas that bring user-defined functions, where blank entries do not count, and joins
// whose right side has a recipe of its own.
bool Step::carries_code() const
{
    // A SQL statement reads and writes files where it runs, as Python does.
    if (step_type == StepType::RUN_CODE || step_type == StepType::NODE_RUN_SQL)
        return true;
    if (step_type == StepType::RUN_FORMULA) {
        for (const QVariant &code : step_params.value(StepParam::UDF_DEF_CODE_LIST).toList()) {
            if (!code.toString().trimmed().isEmpty())
                return true;
        }
    }
    if (step_type == StepType::JOIN && has_param(StepParam::RIGHT_WS_STEP_LIST)) {
        // A recipe that cannot be read whole may hold code beside the step that stopped the
        // reading: it counts as code.
        try {
            // The joined recipe is read and tested with the same rules, so code is found through
            // joins nested inside joins as well.
            return has_code_step(right_ws_step_list());
        } catch (const ZLVError &) {
            return true;
        }
    }
    return false;
}

// The joined worksheet's recipe is kept as JSON text inside one parameter. Each call parses it
// anew, so changes to the steps it answers do not reach this step. No text means no steps; text
// that is not a JSON array throws ZLVError.
StepList Step::right_ws_step_list() const
{
    const QString text = param_text(StepParam::RIGHT_WS_STEP_LIST);
    if (text.isEmpty())
        return {};
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        throw ZLVError(QStringLiteral("Malformed recipe of the joined worksheet in a stored step"));
    // The inner steps take over this step's trust, as nothing in the stored text may decide it.
    // Once the join step is marked as trusted, the next reading of its recipe gives trusted steps
    // too.
    return steps_from_json(document.array(), code_trust);
}

QString Step::get_code_block() const
{
    const QString block = param_text(StepParam::CODE_BLOCK);
    // SQL blocks are always encoded; Python blocks say so in CODE_BLOCK_IS_ENCODED.
    if (step_type == StepType::NODE_RUN_SQL || param(StepParam::CODE_BLOCK_IS_ENCODED).toBool())
        return decode_code_block(block);
    return block;
}

QString Step::encode_code_block(const QString &code)
{
    return QString::fromLatin1(code.toUtf8().toBase64());
}

// Without the abort flag Qt skips characters that are not Base64 and decodes the rest, so a
// damaged block would give altered code. With it the damage is noticed and thrown as ZLVError.
QString Step::decode_code_block(const QString &encoded)
{
    const auto result = QByteArray::fromBase64Encoding(
        encoded.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        throw ZLVError(QStringLiteral("The code block of the step is damaged (not Base64 text)."));
    return QString::fromUtf8(*result);
}

// Tells whether decoding the block loses anything, since decode_code_block() puts replacement
// characters where bytes are not UTF-8. A block that is plain text, or not Base64 at all, answers
// true: the first has no bytes to check, and the second is an error get_code_block() throws by
// itself.
bool Step::code_block_is_utf8() const
{
    if (step_type != StepType::NODE_RUN_SQL && !param(StepParam::CODE_BLOCK_IS_ENCODED).toBool())
        return true;
    const auto bytes = QByteArray::fromBase64Encoding(param_text(StepParam::CODE_BLOCK).toLatin1(),
                                                      QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!bytes)
        return true;
    // Stateless makes a character cut off at the end of the bytes an error; otherwise the decoder
    // would wait for the rest. Decoding happens when the result is turned into a QString, so the
    // unused text is needed before hasError() means anything.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    [[maybe_unused]] const QString text = decoder.decode(*bytes);
    return !decoder.hasError();
}

QString Step::get_method_name_in_code(const QString &code)
{
    return py_function_name_in_code(code);
}

// Accepts word characters of any script, but the first may be neither a digit nor an underscore:
// run_1 passes, 1run and _run do not. Python's keywords have the shape of a name and so need the
// separate list.
bool Step::is_valid_method_name(const QString &name)
{
    static const QRegularExpression identifier(
        QStringLiteral("^[^\\W\\d_]\\w*$"), QRegularExpression::UseUnicodePropertiesOption);
    static const QStringList keywords = {
        QStringLiteral("False"), QStringLiteral("None"),   QStringLiteral("True"),
        QStringLiteral("and"),   QStringLiteral("as"),     QStringLiteral("assert"),
        QStringLiteral("async"), QStringLiteral("await"),  QStringLiteral("break"),
        QStringLiteral("class"), QStringLiteral("continue"), QStringLiteral("def"),
        QStringLiteral("del"),   QStringLiteral("elif"),   QStringLiteral("else"),
        QStringLiteral("except"), QStringLiteral("finally"), QStringLiteral("for"),
        QStringLiteral("from"),  QStringLiteral("global"), QStringLiteral("if"),
        QStringLiteral("import"), QStringLiteral("in"),    QStringLiteral("is"),
        QStringLiteral("lambda"), QStringLiteral("nonlocal"), QStringLiteral("not"),
        QStringLiteral("or"),    QStringLiteral("pass"),   QStringLiteral("raise"),
        QStringLiteral("return"), QStringLiteral("try"),   QStringLiteral("while"),
        QStringLiteral("with"),  QStringLiteral("yield")};
    return identifier.match(name).hasMatch() && !keywords.contains(name);
}

// Builds the one-line title of a step for display. It has to work for incomplete steps too, so
// missing parameters give empty text, and an unreadable source or code block gives the plain
// title. Where several texts are filled in, they go to one arg() call, because chained calls would
// also replace a "%2" that happens to stand in a column name.
QString Step::get_friendly_name() const
{
    const auto text = [this](StepParam key) { return param_text(key); };
    switch (step_type) {
    case StepType::LOAD: {
        QString source;
        try {
            if (const ConnConfPtr conf = ConnConfFactory::create_or_get(param(StepParam::CONN_CONF)))
                source = conf->friendly_desc();
        } catch (const ZLVError &) {
            // A load step without a readable source is still shown.
        }
        return source.isEmpty() ? QStringLiteral("Load data")
                                : QStringLiteral("Load data: %1").arg(shorten(source));
    }
    case StepType::SAVE:
        return QStringLiteral("Export data");
    case StepType::DELETE_COLUMNS:
        return QStringLiteral("Delete columns: %1")
            .arg(shorten(join_columns(param_text_list(StepParam::COLUMN_LIST))));
    case StepType::RENAME_COLUMN:
        return QStringLiteral("Rename column %1 to %2")
            .arg(text(StepParam::FROM_COLUMN_NAME), text(StepParam::TO_COLUMN_NAME));
    case StepType::RENAME_COLUMNS: {
        QStringList pairs;
        const QVariantMap map = param(StepParam::COLUMNS_DICT).toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            pairs << QStringLiteral("%1 to %2").arg(it.key(), it.value().toString());
        return QStringLiteral("Rename columns: %1").arg(shorten(pairs.join(QStringLiteral(", "))));
    }
    case StepType::RUN_FILTER:
        return QStringLiteral("Filter: %1").arg(shorten(text(StepParam::FILTER_EXPRESSION)));
    case StepType::CHANGE_COLUMN_TYPE:
        return QStringLiteral("Change type of %1 to %2")
            .arg(text(StepParam::COLUMN_NAME), text(StepParam::COLUMN_TYPE));
    case StepType::SORT: {
        const QStringList columns = param_text_list(StepParam::COLUMN_LIST);
        const QVariantList ascending = param(StepParam::ASCENDING_LIST).toList();
        QStringList keys;
        for (qsizetype i = 0; i < columns.size(); ++i) {
            // A column without its own entry in the list counts as ascending: columns a and b with
            // the list [false] give "a (descending), b (ascending)".
            const bool asc = i >= ascending.size() || ascending[i].toBool();
            keys << QStringLiteral("%1 (%2)").arg(
                columns[i], asc ? QStringLiteral("ascending") : QStringLiteral("descending"));
        }
        return QStringLiteral("Sort by %1").arg(shorten(join_columns(keys)));
    }
    case StepType::RUN_FORMULA:
        return QStringLiteral("Formula: %1 = %2")
            .arg(text(StepParam::NEW_COLUMN_NAME), shorten(text(StepParam::FORMULA_EXPRESSION)));
    case StepType::ONE_HOT:
        return QStringLiteral("One hot encoding of %1").arg(text(StepParam::COLUMN_NAME));
    case StepType::CATEGORICAL_MAP:
        return QStringLiteral("Categorical mapping of %1").arg(text(StepParam::COLUMN_NAME));
    case StepType::SPLIT_COLUMN:
        return QStringLiteral("Split %1 by '%2'")
            .arg(text(StepParam::COLUMN_NAME), text(StepParam::SPLIT_USING));
    case StepType::GROUP_BY: {
        QStringList aggs;
        const QVariantMap map = param(StepParam::GROUP_BY_AGG_DICT).toMap();
        // Goes through param_keys() rather than the map, so the title lists the summaries in the
        // order the user chose them while that order is known.
        for (const QString &column : param_keys(StepParam::GROUP_BY_AGG_DICT)) {
            for (const QVariant &agg : map.value(column).toList())
                aggs << QStringLiteral("%1 of %2").arg(agg.toString(), column);
        }
        return QStringLiteral("Group by %1: %2")
            .arg(join_columns(param_text_list(StepParam::COLUMN_LIST)),
                 shorten(aggs.join(QStringLiteral(", "))));
    }
    case StepType::UPDATE_VALUES: {
        const QString change = QStringLiteral("Change values of %1 from %2 to %3")
                                   .arg(text(StepParam::COLUMN_NAME), shorten(value_text(param(StepParam::OLD_VALUE)), 60),
                                        shorten(value_text(param(StepParam::NEW_VALUE)), 60));
        const QString rows = text(StepParam::FILTER_EXPRESSION).trimmed();
        return rows.isEmpty() ? change : change + QStringLiteral(" only where ") + shorten(rows, 80);
    }
    case StepType::HANDLE_MISSING: {
        const QStringList columns = param_text_list(StepParam::COLUMN_LIST);
        const QString where = columns.isEmpty() ? QStringLiteral("all columns")
                                                : shorten(columns.join(QStringLiteral(", ")));
        const QString technique = text(StepParam::HANDLE_MISSING_TECHNIQUE);
        if (technique == QLatin1String("custom"))
            return QStringLiteral("Missing values in %1: replace with '%2'")
                .arg(where, text(StepParam::HANDLE_MISSING_CUSTOM_VALUE));
        return QStringLiteral("Missing values in %1: %2").arg(where, technique);
    }
    case StepType::NODE_HANDLE_MISSING_INFER:
        return QStringLiteral("Infer missing values");
    case StepType::JOIN: {
        QString on;
        if (!text(StepParam::LEFT_KEY_COLUMN_NAME).isEmpty())
            on = QStringLiteral(" on %1 = %2")
                     .arg(text(StepParam::LEFT_KEY_COLUMN_NAME),
                          text(StepParam::RIGHT_KEY_COLUMN_NAME));
        return QStringLiteral("Join with %1 (%2)%3")
            .arg(text(StepParam::RIGHT_WS_NAME), text(StepParam::JOIN_TECHNIQUE), on);
    }
    case StepType::RUN_CODE: {
        QString method;
        try {
            // A damaged block makes get_code_block() throw; the title then falls back to "Python
            // code", and the damage is reported when the code itself is asked for.
            method = get_method_name_in_code(get_code_block());
        } catch (const ZLVError &) {
        }
        return method.isEmpty() ? QStringLiteral("Python code")
                                : QStringLiteral("Python code: %1()").arg(method);
    }
    case StepType::NODE_RUN_SQL:
        return QStringLiteral("SQL query on %1").arg(text(StepParam::TABLE_NAME));
    case StepType::NODE_PREDICT:
        return QStringLiteral("Predict %1").arg(text(StepParam::NEW_COLUMN_NAME));
    case StepType::NODE_MODEL_BUILD:
        return QStringLiteral("Build model");
    case StepType::UNKNOWN:
        break;
    }
    return step_type.name();
}

// Writes type, parameters, key orders and the run_on_node mark. code_trust is left out on purpose
// of the format: whoever reads the step back must state the trust, so a file cannot claim it for
// itself.
QJsonObject Step::to_json() const
{
    QJsonObject params;
    for (auto it = step_params.cbegin(); it != step_params.cend(); ++it) {
        try {
            params.insert(step_param_name(it.key()), step_value_to_json(it.value()));
        } catch (const ZLVError &e) {
            throw ZLVError(QStringLiteral("Step %1, parameter %2: %3")
                               .arg(step_type.name(), step_param_name(it.key()), e.message()));
        }
    }
    QJsonObject json{{QStringLiteral("step_type"), step_type.name()},
                     {QStringLiteral("step_params"), params},
                     {QStringLiteral("run_on_node"), run_on_node}};
    // JSON objects keep no key order either, so the order goes beside them as a list. A stale
    // order (the map changed since) is left out.
    QJsonObject orders;
    for (auto it = param_key_order.cbegin(); it != param_key_order.cend(); ++it) {
        // param_keys() answers the recorded order only if it still fits the map, so comparing the
        // two is the test for a stale one.
        if (step_params.contains(it.key()) && param_keys(it.key()) == it.value())
            orders.insert(step_param_name(it.key()), QJsonArray::fromStringList(it.value()));
    }
    if (!orders.isEmpty())
        json.insert(PARAM_KEY_ORDER, orders);
    return json;
}

// Strict about what decides the result: an unknown type, an unknown parameter or a malformed value
// throws, because a step replayed without it would give other data. Missing or null parameters are
// allowed and give a step with none. The given trust is set on the step whatever the JSON holds.
Step Step::from_json(const QJsonObject &json, CodeTrust trust)
{
    const QString type_name = json.value(QStringLiteral("step_type")).toString();
    const auto type = StepType::from_name(type_name);
    if (!type || *type == StepType::UNKNOWN)
        throw ZLVError(QStringLiteral("Unknown step type: %1").arg(type_name));
    const QJsonValue params_json = json.value(QStringLiteral("step_params"));
    if (!params_json.isObject() && !params_json.isUndefined() && !params_json.isNull())
        throw ZLVError(QStringLiteral("Malformed parameters of step %1").arg(type_name));
    Step step(*type);
    const QJsonObject params = params_json.toObject();
    for (auto it = params.begin(); it != params.end(); ++it) {
        const auto key = step_param_from_name(it.key());
        if (!key)
            throw ZLVError(
                QStringLiteral("Unknown parameter %1 of step %2").arg(it.key(), type_name));
        try {
            step.step_params.insert(*key, step_value_from_json(it.value()));
        } catch (const ZLVError &e) {
            throw ZLVError(QStringLiteral("Step %1, parameter %2: %3")
                               .arg(type_name, it.key(), e.message()));
        }
    }
    // Only a hint: an order that is not a list of texts is passed by, and param_keys() checks it
    // against the map.
    const QJsonObject orders = json.value(PARAM_KEY_ORDER).toObject();
    for (auto it = orders.begin(); it != orders.end(); ++it) {
        const auto key = step_param_from_name(it.key());
        if (!key || !it.value().isArray())
            continue;
        QStringList order;
        for (const QJsonValue &name : it.value().toArray()) {
            if (!name.isString())
                break;
            order << name.toString();
        }
        // The loop above stops at the first entry that is not text, which leaves the order shorter
        // than the array; the sizes then differ and the whole order is dropped, not just its tail.
        if (order.size() == it.value().toArray().size())
            step.param_key_order.insert(*key, order);
    }
    step.run_on_node = json.value(QStringLiteral("run_on_node")).toBool(false);
    step.code_trust = trust;
    return step;
}

// Compares what the step does. code_trust is not compared, so the same step read with another
// trust is still equal.
bool Step::operator==(const Step &other) const
{
    if (step_type != other.step_type || run_on_node != other.run_on_node
        || step_params.size() != other.step_params.size())
        return false;
    for (auto it = step_params.cbegin(); it != step_params.cend(); ++it) {
        if (!other.step_params.contains(it.key())
            || !step_values_equal(it.value(), other.step_params.value(it.key())))
            return false;
    }
    // Compares the orders in effect, not the recorded ones: a step that recorded [a, b] equals one
    // that recorded nothing, as the map's own order is the same, while [b, a] makes them differ.
    for (const StepParam key : param_key_order.keys() + other.param_key_order.keys()) {
        if (param_keys(key) != other.param_keys(key))
            return false;
    }
    return true;
}

StepPtr make_step(StepType step_type, StepParams step_params)
{
    return std::make_shared<Step>(step_type, std::move(step_params));
}

// Null entries are skipped, so the array can be shorter than the list and its positions need not
// match the list's indexes.
QJsonArray steps_to_json(const StepList &step_list)
{
    QJsonArray array;
    for (const StepPtr &step : step_list) {
        if (step)
            array.append(step->to_json());
    }
    return array;
}

// Reads all steps or throws; a partly read recipe is never answered. Positions in the messages
// count from 1, and the inner message is filled in last so that a "%1" inside it is left alone.
StepList steps_from_json(const QJsonArray &json, CodeTrust trust)
{
    StepList list;
    for (qsizetype i = 0; i < json.size(); ++i) {
        if (!json[i].isObject())
            throw ZLVError(QStringLiteral("Step %1 of the recipe is malformed").arg(i + 1));
        try {
            list << std::make_shared<Step>(Step::from_json(json[i].toObject(), trust));
        } catch (const ZLVError &e) {
            throw ZLVError(QStringLiteral("Step %1 of the recipe: %2").arg(i + 1).arg(e.message()));
        }
    }
    return list;
}

// Each step becomes an object of its own, with its key orders and trust copied along, so setting a
// parameter on a copy leaves the original step as it was. Null entries stay in place, unlike in
// steps_to_json(), so indexes fit both lists.
StepList deep_copy_steps(const StepList &step_list)
{
    StepList copy;
    for (const StepPtr &step : step_list)
        copy << (step ? std::make_shared<Step>(*step) : StepPtr());
    return copy;
}

bool has_code_step(const StepList &step_list)
{
    for (const StepPtr &step : step_list) {
        if (step && step->carries_code())
            return true;
    }
    return false;
}

// Trust matters only for steps that carry code: an untrusted sort or rename does not make this
// true. One untrusted code step is enough.
bool has_untrusted_code_step(const StepList &step_list)
{
    for (const StepPtr &step : step_list) {
        if (step && step->carries_code() && step->code_trust == CodeTrust::UNTRUSTED)
            return true;
    }
    return false;
}

// Marks all steps, not only those with code now. The steps are changed through shared pointers, so
// any other list that holds the same objects sees the new trust as well; a list from
// deep_copy_steps() does not.
void trust_code_steps(const StepList &step_list)
{
    for (const StepPtr &step : step_list) {
        if (step)
            step->code_trust = CodeTrust::TRUSTED;
    }
}
