#pragma once

// An expression as the compiler of exprlang.h typed it, for code that writes the same expression
// in another language (the pandas export). Every decision of the compiler is in the tree: each
// conversion it makes is a node of its own, each node carries the kind it gives, so a writer
// maps nodes to code and decides nothing.

#include "exprlang.h"

#include <QString>
#include <QVariant>

#include <memory>
#include <vector>

struct ExprTyped
{
    enum Op {
        LITERAL,      // `value` (invalid: missing)
        COLUMN,       // the column `name`
        AS_TEXT,      // args[0] as text: booleans True/False, numbers and date-times as the grid shows them
        AS_NUMBER,    // args[0] as a number: booleans 0/1, texts as decimals
        AS_CONDITION, // args[0] as true or false; missing is false
        AS_DATETIME,  // the text args[0] read as a date and time
        IS_MISSING,   // args[0] is missing (or NaN)
        NEGATE,       // -args[0]
        NOT,          // not args[0]
        AND,          // every arg
        OR,           // any arg
        CONCAT,       // the texts args[0] and args[1] joined
        ARITHMETIC,   // args[0] `name` args[1] (+ - * / % **); whole numbers where `type` is INTEGER
        DAYS_BETWEEN, // date-time args[0] - args[1], in days
        ADD_DAYS,     // date-time args[0] `name` (+ or -) args[1] days
        SAME,         // args[0] == args[1], missing equal to missing
        DIFFERENT,    // args[0] != args[1], missing equal to missing
        ORDER,        // args[0] `name` args[1] (< <= > >=); false where either is missing
        IN_LIST,      // args[0] equals one of args[1..]; also true where missing when `blank`
        TEXT_TEST,    // args[0].`name`(args[1]) for startswith, endswith, contains
        CALL,         // the function `name` on args: the catalogue's (by its upper-case name) or the user's
    };
    Op op = LITERAL;
    ExprType type = ExprType::ANY;
    QString name;
    QVariant value;
    bool blank = false;
    std::vector<ExprTypedPtr> args;
};

// A typed expression brought to text or to a number the way the compiler brings one: a text
// literal that reads as a number becomes that number.
ExprTypedPtr expr_typed_text(const ExprTypedPtr &expr);
ExprTypedPtr expr_typed_number(const ExprTypedPtr &expr);
