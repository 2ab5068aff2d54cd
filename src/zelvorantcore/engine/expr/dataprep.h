#pragma once

#include "zelvorantcore/engine/frame/dataframe.h"
#include "exprlang.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// One entry of the formula catalogue.
struct ZLVFunction
{
    // Upper case; user-defined functions begin with "UDF_".
    QString name;
    // "MATH", "TEXT", "STATISTICS", "DATETIME" or "LOGIC"; "UDF" for user-defined functions.
    QString category;
    QString description;
    // A type word: "Integer", "Decimal", "Text", "Boolean", "DateTime" or "Any".
    QString return_type;
    // Parameter descriptors in call order, each [name field, expected type text, description].
    // In the name field a leading "*" marks a repeating parameter (always the last one), then a
    // leading "!" a required one.
    QList<QStringList> arr_param;
    QString help_url;
};

// Compiles a call of a user-defined function. The step runner computes the call's values in
// Python and answers an expression (a column of those values); without a binder, formulas that
// call user-defined functions cannot be compiled.
using UdfCallBinder =
    std::function<CompiledExpr(const QString &udf_name, const QList<CompiledExpr> &args)>;

// The formula catalogue, the compiler of formula text and the store of user-defined functions.
class DataPrepC
{
public:
    // Loads the built-in catalogue and the user's functions.
    DataPrepC();

    // Built-in functions and user-defined functions, each in display order.
    QList<ZLVFunction> arr_f;
    QList<ZLVFunction> arr_udf;

    // Reloads arr_udf from the store.
    void populate_arr_udf_related();

    // Matches of this pattern in formula text are calls of user-defined functions; a match with
    // every "(" removed, in lower case, is the stored name.
    static const QString UDF_FORMULA_REGEX;
    // The stored names of the user-defined functions that a formula calls, in order of first use.
    static QStringList get_udf_names_in_formula(const QString &formula);

    static const QString HELP_URL_BASE;

    // The built-in catalogue (shared, built once).
    static const QList<ZLVFunction> &builtin_functions();

    // Compiles formula text over the given columns. Throws ExprError.
    static CompiledExpr compile_formula(const QString &formula, const ExprSchema &schema,
                                        const UdfCallBinder &udf_binder = {});

    // ---- user-defined functions, stored per user in the configuration folder ----

    // Empty when the code is an acceptable user-defined function, otherwise the reason. The
    // check reads the code without running it (a syntax check in a separate Python process).
    static QString validate_udf(const QString &code);
    // The stored code of a function, found by name in any letter case; empty when none.
    static QString get_udf_code(const QString &name);
    // Creates or replaces a function; throws UserError when the code does not validate or does
    // not define a function of that name in lower case.
    static void save_udf(const QString &name, const QString &code);
    // True when the function was deleted.
    static bool delete_udf(const QString &name);
    // The stored names, sorted.
    static QStringList get_udf_names();
    // The catalogue entry of a function from its code.
    static ZLVFunction udf_function_from_code(const QString &name, const QString &code);
    // The folder of the store: "udf" in the configuration folder.
    static QString udf_folder();
};

// Details of failures for the editors that show them.
class Err
{
public:
    // Called while a failure is handled: its details as text. A failure in Python code names
    // its line as "(line N)".
    static QString get_err_traceback();
    // The kind of a failure as the editors show it ("SyntaxError", "ZeroDivisionError", ...).
    static QString get_err_class(std::exception_ptr exc = std::current_exception());
};
