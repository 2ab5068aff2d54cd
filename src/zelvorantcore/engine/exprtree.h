#pragma once

// The parsed form of a filter or formula, as the compiler of exprlang.h sees it, for code that
// writes the same expression in another language (the pandas export).

#include "exprlang.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

struct ExprTreeNode
{
    enum Kind { LITERAL, COLUMN, NEGATE, NOT, BINARY, COMPARE, AND, OR, CALL, METHOD, LIST };
    Kind kind = LITERAL;
    QString text;      // operator, column, function or method name
    QVariant value;    // literal value (invalid: BLANK); LongLong, Double, Bool or QString
    QStringList ops;   // COMPARE: the operators between the operands
    QList<ExprTreeNode> args;
};

// Parses an expression exactly as compile_expression does; throws ExprError.
ExprTreeNode parse_expression_tree(const QString &text, ExprMode mode);
