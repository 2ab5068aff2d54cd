/*
 * Tests recipe steps: a Step made of a StepType and a parameter map is written to JSON, read back
 * and compared, then asked for its code text and its readable description. Qt Test fills a table
 * from a slot ending in _data and runs the slot of the same name once for each row. The JSON tests
 * centre on values that plain JSON would blur, such as 3.0 against 3, infinity, dates and keys
 * that look like type tags. The codec added in codec_hook is not removed again, so it is still
 * registered while later slots run.
 */
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/sheets/steps.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QTest>

#include <cmath>

// Makes the parameter map known to Qt's meta-type system, through which a test table stores a
// column and QFETCH takes it out again.
Q_DECLARE_METATYPE(StepParams)

class TstSteps : public QObject
{
    Q_OBJECT

private slots:
    void names_round_trip();
    void json_round_trip_data();
    void json_round_trip();
    void json_keeps_value_kinds();
    void json_map_keys_cannot_forge_tags();
    void json_rejects_malformed_data();
    void json_rejects_malformed();
    void codec_hook();
    void code_block_encoding();
    void method_name_in_code_data();
    void method_name_in_code();
    void code_trust();
    void friendly_names();
    void group_by_summary_order_data();
    void group_by_summary_order();
    void group_by_order_written_beside_the_object();
};

void TstSteps::names_round_trip()
{
    for (StepType type : StepType::all()) {
        const auto back = StepType::from_name(type.name());
        // Must come before the dereference: QVERIFY leaves the slot when the name was not
        // recognised, so an empty result is never read.
        QVERIFY(back);
        QCOMPARE(int(*back), int(type));
    }
    QVERIFY(StepType::is_load_step(StepType::LOAD));
    QVERIFY(!StepType::is_load_step(StepType::SAVE));
    QVERIFY(StepType::is_node_only(StepType::NODE_RUN_SQL));
    QVERIFY(!StepType::is_node_only(StepType::RUN_CODE));
    // Relies on the parameter values running without gaps from 0 up to NODE_MODEL_CONF_PATH. A
    // parameter placed after that one is not visited unless this bound moves with it.
    for (int i = 0; i <= int(StepParam::NODE_MODEL_CONF_PATH); ++i) {
        const auto param = StepParam(i);
        // The expected side is wrapped in an optional, so a name that is not found fails as an
        // unequal value and nothing empty is dereferenced.
        QCOMPARE(step_param_from_name(step_param_name(param)), std::optional<StepParam>(param));
    }
}

void TstSteps::json_round_trip_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<StepParams>("params");

    QTest::newRow("delete") << int(StepType::DELETE_COLUMNS)
                            << StepParams{{StepParam::COLUMN_LIST, QStringList{"a", "b]", "ä"}}};
    // Keys starting with $ look like the tags that mark typed values. The stored group-by JSON
    // further down shows the escape, where $$cost is read as $cost; a key that already begins with
    // two signs must not lose one on the way.
    QTest::newRow("rename many")
        << int(StepType::RENAME_COLUMNS)
        << StepParams{{StepParam::COLUMNS_DICT,
                       QVariantMap{{"old", "new"}, {"$x", "y"}, {"$$z", "w"}, {"", "empty"}}}};
    QTest::newRow("sort") << int(StepType::SORT)
                          << StepParams{{StepParam::COLUMN_LIST, QStringList{"a", "b"}},
                                        {StepParam::ASCENDING_LIST, QVariantList{true, false}}};
    QTest::newRow("group by")
        << int(StepType::GROUP_BY)
        << StepParams{{StepParam::COLUMN_LIST, QStringList{"k"}},
                      {StepParam::GROUP_BY_AGG_DICT,
                       QVariantMap{{"x", QStringList{"sum", "mad"}}, {"y", QStringList{"mean"}}}}};
    // JSON has a single number type, so 3.0 and 3 need something beside the digits to come back as
    // double and integer. json_keeps_value_kinds checks the type ids themselves.
    QTest::newRow("update values numbers")
        << int(StepType::UPDATE_VALUES)
        << StepParams{{StepParam::COLUMN_NAME, "c"},
                      {StepParam::OLD_VALUE, 3.0},
                      {StepParam::NEW_VALUE, qlonglong(3)}};
    // JSON has no literal for infinity, and the invalid QVariant is a missing value that must stay
    // a parameter of the step.
    QTest::newRow("update values specials")
        << int(StepType::UPDATE_VALUES)
        << StepParams{{StepParam::COLUMN_NAME, "c"},
                      {StepParam::OLD_VALUE, HUGE_VAL},
                      {StepParam::NEW_VALUE, QVariant()}};
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: a detour through one would bring
    // back 9007199254740992.
    QTest::newRow("update values big int")
        << int(StepType::UPDATE_VALUES)
        << StepParams{{StepParam::COLUMN_NAME, "c"},
                      {StepParam::OLD_VALUE, qlonglong(9007199254740993LL)},
                      {StepParam::NEW_VALUE, 2.5}};
    // A moment in UTC with milliseconds next to a bare date: two kinds of value that must not turn
    // into each other, and the .123 must not be cut off.
    QTest::newRow("update values date")
        << int(StepType::UPDATE_VALUES)
        << StepParams{{StepParam::COLUMN_NAME, "d"},
                      {StepParam::OLD_VALUE,
                       QDateTime(QDate(2024, 1, 31), QTime(9, 5, 0, 123), Qt::UTC)},
                      {StepParam::NEW_VALUE, QDate(2020, 2, 29)}};
    // Spaces around a column name and the line break inside the function text are part of the
    // values, so nothing on the way may trim or fold them.
    QTest::newRow("formula with udf")
        << int(StepType::RUN_FORMULA)
        << StepParams{{StepParam::NEW_COLUMN_NAME, " spaced "},
                      {StepParam::FORMULA_EXPRESSION, "ROUND(col[a], 2)"},
                      {StepParam::UDF_DEF_CODE_LIST, QStringList{"def udf_x(a):\n    return a"}}};
    QTest::newRow("split") << int(StepType::SPLIT_COLUMN)
                           << StepParams{{StepParam::COLUMN_NAME, "c"},
                                         {StepParam::SPLIT_USING, " , "},
                                         {StepParam::NUMBER_OF_SPLITS, -1}};
    QTest::newRow("missing")
        << int(StepType::HANDLE_MISSING)
        << StepParams{{StepParam::HANDLE_MISSING_TECHNIQUE, "custom"},
                      {StepParam::COLUMN_LIST, QStringList{}},
                      {StepParam::HANDLE_MISSING_CUSTOM_VALUE, QString("")}};
    // The connection here is a plain nested map and needs no codec, in contrast to the object that
    // codec_hook puts under the same parameter.
    QTest::newRow("join") << int(StepType::JOIN)
                          << StepParams{{StepParam::CONN_CONF, QVariantMap{{"conn_type", "S3"}}},
                                        {StepParam::JOIN_SUMMARY_COLUMN, true},
                                        {StepParam::JOIN_SUFFIX_FOR_OVERLAP, "_right"}};
}

void TstSteps::json_round_trip()
{
    QFETCH(int, type);
    QFETCH(StepParams, params);
    // The row holds the type as an int, so it goes back through the enum before a StepType can be
    // made of it.
    Step step(StepType(StepType::Value(type)), params);
    // The rows carry only type and parameters; the flag is set here so that the last check can
    // find it in the step read back.
    step.run_on_node = true;
    // Goes through real text and not just through a QJsonObject, so that whatever the written form
    // loses, such as the digits of a large integer, shows in the comparison.
    const QByteArray text = QJsonDocument(step.to_json()).toJson();
    const Step back = Step::from_json(QJsonDocument::fromJson(text).object());
    QVERIFY2(back == step, text.constData());
    QVERIFY(back.run_on_node);
}

void TstSteps::json_keeps_value_kinds()
{
    Step step(StepType::UPDATE_VALUES,
              {{StepParam::OLD_VALUE, 2.0}, {StepParam::NEW_VALUE, qlonglong(2)},
               {StepParam::COLUMN_NAME, QString()}});
    const Step back = Step::from_json(
        QJsonDocument::fromJson(QJsonDocument(step.to_json()).toJson()).object());
    // Compares type ids because a comparison of values could take 2.0 and 2 for equal and hide a
    // changed kind.
    QCOMPARE(back.param(StepParam::OLD_VALUE).typeId(), int(QMetaType::Double));
    QCOMPARE(back.param(StepParam::NEW_VALUE).typeId(), int(QMetaType::LongLong));
    // Any QString, even a null one, stays text; only an invalid QVariant is a missing value.
    QCOMPARE(back.param(StepParam::COLUMN_NAME).typeId(), int(QMetaType::QString));
    // NaN is not equal to itself, so it cannot be a row of the round-trip table, which compares
    // with ==; isnan is asked instead.
    Step nan_step(StepType::UPDATE_VALUES, {{StepParam::OLD_VALUE, std::nan("")}});
    QVERIFY(std::isnan(Step::from_json(nan_step.to_json()).param(StepParam::OLD_VALUE).toDouble()));
}

void TstSteps::json_map_keys_cannot_forge_tags()
{
    // A column named like a tag must come back as a plain map entry, never as a typed value.
    Step step(StepType::RENAME_COLUMNS,
              {{StepParam::COLUMNS_DICT, QVariantMap{{"$float", "x"}}}});
    const Step back = Step::from_json(step.to_json());
    // Written without an escape, this map would be {"$float":"x"}, the very object that the "bad
    // float" row below expects to be refused. Getting "x" back under the key shows that the two
    // are told apart.
    QCOMPARE(back.param(StepParam::COLUMNS_DICT).toMap().value("$float").toString(), "x");
}

void TstSteps::json_rejects_malformed_data()
{
    // The rows are all well-formed JSON, so the refusal has to come from the step reader and not
    // from the parser.
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("unknown type") << QByteArray(R"({"step_type":"NOPE","step_params":{}})");
    QTest::newRow("unknown param")
        << QByteArray(R"({"step_type":"SORT","step_params":{"NOPE":1}})");
    QTest::newRow("params not object") << QByteArray(R"({"step_type":"SORT","step_params":[1]})");
    QTest::newRow("unknown tag")
        << QByteArray(R"({"step_type":"SORT","step_params":{"COLUMN_LIST":{"$evil":1}}})");
    QTest::newRow("bad float")
        << QByteArray(R"({"step_type":"SORT","step_params":{"OLD_VALUE":{"$float":"x"}}})");
    // The text has the shape of a date, but there is no month 13, so checking the pattern alone
    // would let it through.
    QTest::newRow("bad date")
        << QByteArray(R"({"step_type":"SORT","step_params":{"OLD_VALUE":{"$date":"2020-13-01"}}})");
}

void TstSteps::json_rejects_malformed()
{
    QFETCH(QByteArray, json);
    QVERIFY_THROWS_EXCEPTION(ZLVError, Step::from_json(QJsonDocument::fromJson(json).object()));
    // The same object as the only entry of a list: the entry at index 0 must be reported as step
    // 1, since the message counts from one.
    QJsonArray list{QJsonDocument::fromJson(json).object()};
    try {
        steps_from_json(list);
        QFAIL("no error");
    } catch (const ZLVError &e) {
        // Only the start is compared, which leaves the wording of the cause after it free to
        // differ from row to row.
        QVERIFY(e.message().startsWith("Step 1 of the recipe"));
    }
}

// Declared in this test, so the step code cannot know it; only the codec registered in codec_hook
// can turn it into JSON and back.
struct FakeConf
{
    QString path;
};
Q_DECLARE_METATYPE(std::shared_ptr<FakeConf>)

void TstSteps::codec_hook()
{
    // Must run before the step is written or read. The name given here comes back in the JSON as
    // the tag $fake_conf, and that tag leads the reader to the second function.
    register_step_value_codec(
        "fake_conf",
        {[](const QVariant &value) -> std::optional<QJsonValue> {
             // An empty result says that the value is not of this codec's type, which keeps the
             // codec away from ordinary parameters such as texts and lists.
             if (!value.canConvert<std::shared_ptr<FakeConf>>())
                 return std::nullopt;
             return QJsonObject{{"path", value.value<std::shared_ptr<FakeConf>>()->path}};
         },
         [](const QJsonValue &json) {
             return QVariant::fromValue(
                 std::make_shared<FakeConf>(FakeConf{json.toObject().value("path").toString()}));
         }});
    Step step(StepType::LOAD,
              {{StepParam::CONN_CONF,
                QVariant::fromValue(std::make_shared<FakeConf>(FakeConf{"/tmp/a.csv"}))}});
    const QJsonObject json = step.to_json();
    QVERIFY(json["step_params"].toObject()["CONN_CONF"].toObject().contains("$fake_conf"));
    const Step back = Step::from_json(json);
    // The reading function makes a new object, so the paths are compared and not the pointers.
    QCOMPARE(back.param(StepParam::CONN_CONF).value<std::shared_ptr<FakeConf>>()->path,
             "/tmp/a.csv");
}

void TstSteps::code_block_encoding()
{
    // Mixes a tab, spaces, line breaks and letters outside ASCII, all of which have to survive
    // because indentation carries meaning in Python.
    const QString code = "def f(df):\n\tprint('héllo ✓')\n    return df\n";
    const QString block = Step::encode_code_block(code);
    QVERIFY(!block.contains('\n'));
    QCOMPARE(Step::decode_code_block(block), code);
    QCOMPARE(Step::encode_code_block(""), "");
    // The space and the exclamation mark are outside the Base64 alphabet; decoding must refuse
    // them and not skip over them.
    QVERIFY_THROWS_EXCEPTION(ZLVError, Step::decode_code_block("not base64!"));

    Step python(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, block},
                                     {StepParam::CODE_BLOCK_IS_ENCODED, true}});
    QCOMPARE(python.get_code_block(), code);
    Step plain(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, code},
                                    {StepParam::CODE_BLOCK_IS_ENCODED, false}});
    QCOMPARE(plain.get_code_block(), code);
    // Has no CODE_BLOCK_IS_ENCODED parameter, and the block is still decoded: only an explicit
    // false, as in the step before, makes get_code_block take the text as it stands.
    Step sql(StepType::NODE_RUN_SQL, {{StepParam::CODE_BLOCK, Step::encode_code_block("select 1")}});
    QCOMPARE(sql.get_code_block(), "select 1");
}

void TstSteps::method_name_in_code_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("name");
    QTest::newRow("simple") << "def some_operation(df):\n    return df\n" << "some_operation";
    // Two rules in one row: a function whose name starts with an underscore is passed over, and a
    // space between name and parenthesis does not hide main.
    QTest::newRow("private first") << "def _h(x):\n    pass\ndef main (df):\n    return df"
                                   << "main";
    // An indented def belongs to the class around it, so the code counts as having no function to
    // call.
    QTest::newRow("nested only") << "class A:\n    def f(self):\n        pass\n" << "";
    QTest::newRow("none") << "x = 1\n" << "";
    QTest::newRow("unicode") << "def grün(df):\n    return df" << "grün";
}

void TstSteps::method_name_in_code()
{
    QFETCH(QString, code);
    QFETCH(QString, name);
    QCOMPARE(Step::get_method_name_in_code(code), name);
    // The empty name stands for "none found" and is itself refused below, so only a real name is
    // put to the validity check.
    if (!name.isEmpty())
        QVERIFY(Step::is_valid_method_name(name));
    QVERIFY(!Step::is_valid_method_name("_x"));
    QVERIFY(!Step::is_valid_method_name("1x"));
    QVERIFY(!Step::is_valid_method_name("def"));
    QVERIFY(!Step::is_valid_method_name(""));
}

void TstSteps::code_trust()
{
    StepList list{make_step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[a] > 1"}}),
                  make_step(StepType::RUN_FORMULA,
                            {{StepParam::NEW_COLUMN_NAME, "n"},
                             {StepParam::FORMULA_EXPRESSION, "UDF_X(1)"},
                             {StepParam::UDF_DEF_CODE_LIST, QStringList{"def udf_x(a): return a"}}})};
    // The formula step counts because it brings function code in UDF_DEF_CODE_LIST. The filter
    // expression alone does not, as the check on the first step by itself shows.
    QVERIFY(has_code_step(list));
    QVERIFY(!has_untrusted_code_step(list));
    // Passing through JSON is what changes the answer: the steps built above are not reported,
    // while the same steps read back are, until trust_code_steps is called on them.
    const StepList loaded = steps_from_json(steps_to_json(list));
    QVERIFY(has_untrusted_code_step(loaded));
    trust_code_steps(loaded);
    QVERIFY(!has_untrusted_code_step(loaded));
    QVERIFY(!has_code_step({list.first()}));
    const StepList copy = deep_copy_steps(list);
    // The list holds pointers, so copying the list alone would share its steps. The write to the
    // copy must leave the original filter text as it was.
    copy.first()->step_params[StepParam::FILTER_EXPRESSION] = "x";
    QCOMPARE(list.first()->param_text(StepParam::FILTER_EXPRESSION), "col[a] > 1");
}

void TstSteps::friendly_names()
{
    // The line break in the expression becomes a single space, which keeps the description on one
    // line.
    QCOMPARE(Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[a] > 1\nand col[b] == 2"}})
                 .get_friendly_name(),
             "Filter: col[a] > 1 and col[b] == 2");
    QCOMPARE(Step(StepType::RENAME_COLUMN,
                  {{StepParam::FROM_COLUMN_NAME, "a"}, {StepParam::TO_COLUMN_NAME, "b"}})
                 .get_friendly_name(),
             "Rename column a to b");
    // The steps are made without parameters, so the description must cope with missing ones for
    // any type and still yield some text.
    for (StepType type : StepType::all())
        QVERIFY(!Step(type).get_friendly_name().isEmpty());
}

// A stored group-by step: its summaries as an object, and the order beside it when written by
// a reader that keeps it.
void TstSteps::group_by_summary_order_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("description");
    // Leaves the outer object open: a row either closes it with a brace or first adds
    // param_key_order. The line break inside the raw string is plain JSON whitespace.
    const QByteArray head = R"({"step_type":"GROUP_BY","step_params":{"COLUMN_LIST":["city"],
        "GROUP_BY_AGG_DICT":{"amount":["sum"],"year":["max","min"],"$$cost":["mean"]}})";
    // The order lists real column names, so $cost has one sign here although its key in the object
    // is escaped as $$cost. The functions within a column keep their own order, max before min.
    QTest::newRow("order beside the object")
        << head + R"(,"param_key_order":{"GROUP_BY_AGG_DICT":["year","$cost","amount"]}})"
        << "Group by city: max of year, min of year, mean of $cost, sum of amount";
    // Without an order the columns come sorted by name, and $ sorts before the letters: $cost,
    // amount, year.
    QTest::newRow("object only, as older files hold it")
        << head + "}" << "Group by city: mean of $cost, sum of amount, max of year, min of year";
    QTest::newRow("order naming another column")
        << head + R"(,"param_key_order":{"GROUP_BY_AGG_DICT":["year","price","amount"]}})"
        << "Group by city: mean of $cost, sum of amount, max of year, min of year";
    QTest::newRow("order missing a column")
        << head + R"(,"param_key_order":{"GROUP_BY_AGG_DICT":["year","amount"]}})"
        << "Group by city: mean of $cost, sum of amount, max of year, min of year";
    // Three entries for three columns, so comparing counts would accept it; the repeated year and
    // the absent $cost must still make the whole order fall away.
    QTest::newRow("order naming a column twice")
        << head + R"(,"param_key_order":{"GROUP_BY_AGG_DICT":["year","year","amount"]}})"
        << "Group by city: mean of $cost, sum of amount, max of year, min of year";
    // A faulty order is dropped without an error, and so is the unknown name NOPE here, whereas an
    // unknown name inside step_params makes the reader throw.
    QTest::newRow("order not a list of names")
        << head + R"(,"param_key_order":{"GROUP_BY_AGG_DICT":["year",1,"amount"],"NOPE":[]}})"
        << "Group by city: mean of $cost, sum of amount, max of year, min of year";
    QTest::newRow("orders not an object")
        << head + R"(,"param_key_order":["year","$cost","amount"]})"
        << "Group by city: mean of $cost, sum of amount, max of year, min of year";
}

void TstSteps::group_by_summary_order()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, description);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // The rows are glued together from pieces, so a missing brace is reported here as a parse
    // error and not later as a puzzling step error.
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    const Step step = Step::from_json(document.object());
    QCOMPARE(step.get_friendly_name(), description);
    // Written again, it reads back the same.
    const Step again = Step::from_json(QJsonDocument::fromJson(QJsonDocument(step.to_json()).toJson()).object());
    QCOMPARE(again.get_friendly_name(), description);
}

// The summaries stay an object under their parameter, as older readers take them; the order
// travels beside the parameters, where those readers pass it by.
void TstSteps::group_by_order_written_beside_the_object()
{
    Step step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{"city"}}});
    step.set_ordered_map_param(StepParam::GROUP_BY_AGG_DICT,
                               {{"year", QStringList{"max"}}, {"amount", QStringList{"sum"}}});
    const QJsonObject json = step.to_json();
    const QJsonObject params = json["step_params"].toObject();
    // Compares the full key list, so an order written among the parameters would show up as an
    // extra key.
    QCOMPARE(params.keys(), (QStringList{"COLUMN_LIST", "GROUP_BY_AGG_DICT"}));
    // A JSON object in Qt keeps its keys sorted and cannot express year before amount, which is
    // why the order is checked separately in param_key_order.
    QCOMPARE(params["GROUP_BY_AGG_DICT"].toObject(),
             (QJsonObject{{"amount", QJsonArray{"sum"}}, {"year", QJsonArray{"max"}}}));
    QCOMPARE(json["param_key_order"].toObject(),
             (QJsonObject{{"GROUP_BY_AGG_DICT", QJsonArray{"year", "amount"}}}));

    // The order is part of the step: the same summaries in another order are another step.
    Step by_name(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{"city"}},
                                      {StepParam::GROUP_BY_AGG_DICT,
                                       QVariantMap{{"year", QStringList{"max"}}, {"amount", QStringList{"sum"}}}}});
    QVERIFY(step != by_name);
    QVERIFY(Step::from_json(json) == step);
    // An order the map no longer matches is not written.
    step.step_params[StepParam::GROUP_BY_AGG_DICT] = QVariantMap{{"year", QStringList{"max"}}};
    // The order still names year and amount while the new map has only year. The mismatch is found
    // when writing, so replacing the map directly needs no clean-up of the order.
    QVERIFY(!step.to_json().contains("param_key_order"));
    QCOMPARE(step.get_friendly_name(), "Group by city: max of year");
}

// Runs the slots under a QCoreApplication, so no display is needed. The .moc file is included
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TstSteps)
#include "tst_steps.moc"
