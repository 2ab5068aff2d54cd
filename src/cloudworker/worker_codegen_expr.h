#pragma once

// Filters and formulas as pandas code: written from the typed tree the engine's compiler makes of
// them (exprtree.h), node by node, through the _x_ helpers of py/zlv_steps.py.

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/engine/expr/exprlang.h"

#include <QString>
#include <QStringList>

// The one way outside text enters generated code: a Python string literal of printable ASCII.
QString py_text(const QString &text);

// A formula the code cannot compute as the engine does: refused, not wrong.
class CodeRefusal : public UserError
{
public:
    using UserError::UserError;
};

struct PyExpr
{
    // An expression giving one Python value per row of `df` (a list).
    QString code;
    ExprType type = ExprType::ANY;
};

// Throws ExprError for what the engine would not compile, and CodeRefusal naming a function the
// script cannot run. `udf_names` are the functions of the step's own code. `dask_use`, when not
// empty, says what is refused for code on Dask ("the DASK engine cannot run this formula").
PyExpr python_of_expression(const QString &text, ExprMode mode, const ExprSchema &schema,
                            const QStringList &udf_names, const QString &dask_use = {});
// The Python name of a kind, as the helpers take it ("INTEGER", ...).
QString py_kind(ExprType type);
