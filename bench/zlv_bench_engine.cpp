// Times the data engine against DuckDB (through its C API, results as query results), polars
// and pandas on the same files and the same steps: load, filter, sort, group-by, joins and a
// recipe.
//
//   zlv_bench_engine [--csv FILE] [--parquet FILE] [--jsonl FILE] ...
//                    [--filter TEXT] [--sort KEYS] [--group KEYS] [--agg COLUMN:METHODS] ...
//                    [--formula NAME=A*B]
//                    [--rows N] [--text-rows N] [--wide-rows N] [--cores N] [--runs N]
//                    [--fresh N] [--pause SECONDS] [--no-huge-pages]
//                    [--peers FOLDER] [--keep]
//
// Files given with --csv, --parquet and --jsonl (each as often as wanted) are loaded by every
// tool, then the steps given run on each of them:
//   --filter  conditions `column op value` joined by AND / OR (AND first); op is one of
//             = == != <> < <= > >= contains startswith endswith, a value a number, 'text' or
//             true/false (a 'text' for the last three); a column name may be written "in double
//             quotes". A missing value fails every comparison but !=.
//   --sort    columns in order, each with :desc to sort it descending; missing values last.
//   --group   the key columns; --agg (repeatable) a column and its summaries
//             (count, sum, mean, min, max), e.g. --agg delay:count,sum,mean,max.
// Without files the benchmark generates an orders CSV (--rows, 1,000,000 by default) and a
// text-heavy 20-column CSV (--wide-rows, 500,000 by default), each with steps of its own; given
// either option it generates them beside the files. With the orders come its joins' right sides
// (a customer per 25 orders on a text key, two payments per five orders on a whole-number key),
// each joined inner and left, a recipe (filter, formula, group-by, sort) against DuckDB's one
// query, and a CSV of as many rows of texts (or --text-rows; 0 leaves it out) for text filters and
// a sort on a long text. Each
// step runs on the frame as loaded: a step that could reuse what an earlier one left with it (a
// group-by the text codes of a sort) on the file loaded anew, as do the text filters, the joins
// (both their sides) and the recipe. A join keeps the left rows' order in every tool; DuckDB's
// join without that order is timed beside it. With --formula NAME=A*B the files given also get
// that recipe: their filter, the formula, their group-by with NAME's sum first, and a sort on that
// sum, descending. The report ends with each goal's ratio to the fastest peer.
//
// Every tool runs in a process of its own on the same cores (2 by default): this process pins
// itself first and the others inherit the pinning. Runs alternate between the tools. With
// --no-huge-pages every tool also runs with transparent huge pages off (set in its process
// before it starts) and the report shows both. With --fresh N the engine runs in N processes
// (the peers in --runs as before) and the report adds, per engine step, `spread <step> <slowest
// ÷ fastest>` of those processes, the kernel's time and page faults in the slowest and the
// fastest, and the slowest's time ÷ the fastest peer: a user's first step in a client just
// started is any one of them. With --runs above 1 each peer's own slowest ÷ fastest follows:
// what the machine alone makes of a step's times. --pause waits that long before each tool's process: on a virtual
// machine that hands the memory its processes free back to its host, a process started at once
// finds the memory the one before it freed still backed, and one started after a pause does not,
// as a client's first load a while after it started; with --fresh the report starts with what a
// first write to memory costs on this machine (see measure_first_writes). The engine's process
// sets up the C library's allocator as the client does. Each step's peak memory is the process's
// resident high-water mark during that step, data it still holds from earlier steps included.
// Results are checked equal: row counts, sums of the numeric columns, a positional sum of the
// sort keys and the sums of the summaries. polars comes from the npm packages scripts/bench.sh
// installs into FOLDER (default: "peers" beside this program); without them, or without node,
// its column says so.

#include "bench_support.h"

#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/engine/expr/exprlang.h"
#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/steprun.h"
#include "zelvorantcore/sheets/steps.h"

#include <duckdb.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#endif

namespace {

// Three of these names are also the keys under which a dataset's plan entry holds the step's
// arguments, and main reads the same strings to decide which rows to print; "load" has no key and
// is always listed. The spelling has to match what the tools put into their STEP lines, because
// the report finds a result by that string alone.
const char *const STEPS[] = {"load", "filter", "sort", "group"};
// The order here sets three things: the order of the processes within a round, the order of the
// report's columns, and whose check becomes the reference for a step, which is the first tool with
// a result. The engine comes first, so the others are compared with it wherever it finished the
// step. main picks how to start a tool by comparing these names.
const char *const TOOLS[] = {"engine", "duckdb", "polars", "pandas"};
// A method name travels unchanged into the plan and is used there as the pandas aggregation name,
// as the name of a polars expression method and, with mean turned into avg, as a SQL function. A
// new entry has to exist under the same name in those places, and in the engine's group-by.
const char *const SUMMARIES[] = {"count", "sum", "mean", "min", "max"};

// ---------------------------------------------------------------------------------------------
// The steps from the command line, as a plan every tool reads (JSON, so no text of the user's
// becomes code in a tool: each builds its step from the values).

bool is_text_test(const QString &op)
{
    // The comparison is exact because parse_filter has already put the operator in lower case. The
    // plan builders for the engine and the parser itself rely on this one list to tell a text test
    // from a comparison.
    return op == QLatin1String("contains") || op == QLatin1String("startswith") || op == QLatin1String("endswith");
}

// `text` as a filter: a list of alternatives (OR), each a list of conditions (AND).
QJsonArray parse_filter(const QString &text, QString *error)
{
    // One cursor is shared by the lambdas below: each starts where the last one stopped and leaves
    // it just after what it took. Nothing moves it backwards, so an operator is only looked at,
    // and not taken, until its length is added.
    qsizetype at = 0;
    auto skip_blanks = [&] {
        while (at < text.size() && text[at].isSpace())
            ++at;
    };
    // An empty array is the sign of failure. It cannot be mistaken for a parsed filter, since a
    // successful parse returns at least one alternative; dataset_plan tests for exactly that. The
    // position in the message counts from 1, so a fault at the first character reads "position 1".
    auto fail = [&](const QString &what) {
        *error = QStringLiteral("filter: %1 at position %2 of \"%3\"").arg(what).arg(at + 1).arg(text);
        return QJsonArray();
    };
    // The dot is accepted so that the same reader serves numbers like 0.5 and column names like
    // a.b. Nothing else ends up in a word, which is why a column name with a blank or a dash has
    // to be quoted. The result is false when no character was taken, and the cursor then has not
    // moved.
    auto word = [&](QString *out) {
        const qsizetype start = at;
        while (at < text.size() && (text[at].isLetterOrNumber() || text[at] == QLatin1Char('_') || text[at] == QLatin1Char('.')))
            ++at;
        *out = text.mid(start, at - start);
        return at > start;
    };
    // A quoted name or text: the quote doubled stands for itself.
    auto quoted = [&](QChar quote, QString *out) {
        // Called with the cursor on the opening quote and, on success, left just behind the
        // closing one. 'it''s' therefore gives the text it's, and '' gives an empty text.
        ++at;
        out->clear();
        while (at < text.size()) {
            if (text[at] == quote) {
                // A quote is the closing one only if no second quote follows it directly. The look
                // ahead checks the length first, so a quote that is the last character of the
                // filter closes the text.
                if (at + 1 < text.size() && text[at + 1] == quote) {
                    *out += quote;
                    at += 2;
                    continue;
                }
                ++at;
                return true;
            }
            *out += text[at++];
        }
        // The filter ended inside the quotes. The caller turns this into the error about an
        // unclosed quote.
        return false;
    };
    // `conditions` collects the AND group being read and moves into `alternatives` at an OR or at
    // the end. "a > 1 AND b = 2 OR c = 3" gives two alternatives: the first with a > 1 and b == 2,
    // the second with c == 3. That nesting is what makes AND bind tighter than OR without
    // brackets.
    QJsonArray alternatives;
    QJsonArray conditions;
    // Each turn reads one condition and the joiner behind it. The loop is left with a result only
    // where the text ends right after a condition, so a filter ending in AND comes round once more
    // and fails on the missing column name.
    for (;;) {
        skip_blanks();
        QString column;
        if (at < text.size() && text[at] == QLatin1Char('"')) {
            if (!quoted(QLatin1Char('"'), &column))
                return fail(QStringLiteral("unclosed quote"));
        } else if (!word(&column)) {
            return fail(QStringLiteral("a column name expected"));
        }
        skip_blanks();
        // The first match wins, so an operator must stand before its own prefix: with "<" ahead of
        // "<=", the text "<= 5" would be read as "<" and leave "= 5" for the value. The text tests
        // carry a trailing blank so that they match only as whole words followed by a space.
        static const char *const OPERATORS[] = {"==", "!=", "<>", "<=", ">=", "=", "<", ">", "contains ", "startswith ", "endswith "};
        QString op;
        for (const char *o : OPERATORS) {
            if (text.mid(at).startsWith(QLatin1String(o), Qt::CaseInsensitive)) {
                op = QLatin1String(o).trimmed().toString().toLower();
                // Steps over the trailing blank that trimming took from the operator; the
                // operator's own length is added after the loop. For "contains " that is 9 - 8 = 1
                // here and 8 below, for "<=" it is 0 and then 2.
                at += qsizetype(qstrlen(o)) - op.size();
                break;
            }
        }
        if (op.isEmpty())
            return fail(QStringLiteral("a comparison expected"));
        // This has to come before the spellings are unified below: a typed "=" is one character
        // long, but becomes "==", and adding the new length would swallow the first character of
        // the value.
        at += op.size();
        if (op == QLatin1String("="))
            op = QStringLiteral("==");
        else if (op == QLatin1String("<>"))
            op = QStringLiteral("!=");
        skip_blanks();
        QJsonValue value;
        QString token;
        // Quoted text is taken as text whatever it holds, so '5' is compared as a text and 5 as a
        // number.
        if (at < text.size() && text[at] == QLatin1Char('\'')) {
            if (!quoted(QLatin1Char('\''), &token))
                return fail(QStringLiteral("unclosed quote"));
            value = token;
        } else if (is_text_test(op)) {
            return fail(QStringLiteral("a 'text' expected"));
        } else {
            // word() does not take a sign, so it is read on its own and put in front of the
            // digits. "-2.5" becomes "-" plus "2.5".
            if (at < text.size() && (text[at] == QLatin1Char('-') || text[at] == QLatin1Char('+')))
                token += text[at++];
            QString rest;
            // The return value can be ignored: with nothing read the token is empty or a bare
            // sign, which is neither a number nor true or false and falls through to the error.
            word(&rest);
            token += rest;
            bool ok = false;
            const double number = token.toDouble(&ok);
            if (ok && std::isfinite(number))
                value = number;
            else if (token.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
                value = true;
            else if (token.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
                value = false;
            else
                return fail(QStringLiteral("a number, 'text', true or false expected"));
        }
        // The three fields are what every tool reads. `op` is by now one of the six comparisons
        // ==, !=, <, <=, >, >= or one of the three text tests, so the tools need no table for
        // other spellings.
        conditions.append(QJsonObject{{QStringLiteral("column"), column}, {QStringLiteral("op"), op}, {QStringLiteral("value"), value}});
        skip_blanks();
        if (at == text.size())
            break;
        // An unreadable joiner leaves this empty, which matches neither word and ends in the error
        // below.
        QString joiner;
        word(&joiner);
        if (joiner.compare(QLatin1String("or"), Qt::CaseInsensitive) == 0) {
            // OR closes the group read so far; what follows starts an empty one.
            alternatives.append(conditions);
            conditions = {};
        } else if (joiner.compare(QLatin1String("and"), Qt::CaseInsensitive) != 0) {
            return fail(QStringLiteral("AND or OR expected"));
        }
    }
    // The last group has no OR behind it and is added here. It holds at least one condition,
    // because the loop can only be left after one was appended.
    alternatives.append(conditions);
    return alternatives;
}

// "a,b:desc" as sort keys.
QJsonArray parse_sort(const QString &text)
{
    // "price:desc, id" gives price descending and then id ascending. The order of the array is the
    // order of the keys.
    QJsonArray keys;
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        QString column = part.trimmed();
        const bool descending = column.endsWith(QLatin1String(":desc"), Qt::CaseInsensitive);
        // Only a known direction at the end is cut off, and only from the last colon on, so a
        // column called a:b keeps its name and a:b:desc is that column sorted descending.
        if (descending || column.endsWith(QLatin1String(":asc"), Qt::CaseInsensitive))
            column.truncate(column.lastIndexOf(QLatin1Char(':')));
        keys.append(QJsonObject{{QStringLiteral("column"), column}, {QStringLiteral("descending"), descending}});
    }
    return keys;
}

// "column:count,sum" as summaries; false when a method is unknown.
bool parse_summaries(const QString &text, QJsonArray *summaries, QString *error)
{
    // The last colon separates the methods, so the column name may hold colons itself: "a:b:sum"
    // is the sum of a:b. A colon at position 0 would leave no column name and is refused together
    // with a missing one.
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) {
        *error = QStringLiteral("--agg %1: COLUMN:METHODS expected").arg(text);
        return false;
    }
    for (const QString &m : text.mid(colon + 1).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString method = m.trimmed().toLower();
        // Unknown methods are stopped here because the name is later used as a function or method
        // name in the tools. Entries appended before the bad one stay in the array; the caller
        // gives up on the whole plan when this returns false.
        if (std::none_of(std::begin(SUMMARIES), std::end(SUMMARIES), [&](const char *s) { return method == QLatin1String(s); })) {
            *error = QStringLiteral("--agg %1: unknown summary %2 (count, sum, mean, min or max)").arg(text, m);
            return false;
        }
        // One entry for each method, with the column repeated: "delay:count,mean" appends
        // delay/count and delay/mean. The pair also gives the summary its name in the checks,
        // delay_count and delay_mean.
        summaries->append(QJsonObject{{QStringLiteral("column"), text.left(colon)}, {QStringLiteral("method"), method}});
    }
    return true;
}

// A value from the plan: whole numbers as integers, so that no tool compares with a fraction.
QVariant plan_value(const QJsonValue &v)
{
    // JSON numbers arrive as doubles. The bound lies just below 2^53 (about 9.007e15), up to which
    // a double holds each whole number exactly, so the conversion loses nothing: 50.0 becomes the
    // integer 50, while 0.5 and 1e16 stay doubles.
    if (v.isDouble() && std::abs(v.toDouble()) < 9.0e15 && std::floor(v.toDouble()) == v.toDouble())
        return QVariant(qint64(v.toDouble()));
    // Texts, true/false, fractions and very large numbers keep the type they have in the plan.
    return v.toVariant();
}

// ---------------------------------------------------------------------------------------------
// Checks every tool prints, so results can be compared: row counts, sums of the numeric columns,
// a positional sum of each sort key (its values, or the sum of a text's code points, times the
// row's position modulo 7) and the sums of the summaries.

struct Check
{
    QJsonObject values;
    void add(const QString &key, double v) { values.insert(key, v); }
};

double code_point_sum(std::string_view utf8)
{
    // "ab" gives 97 + 98 = 195. Decoding to UCS-4 first makes a character outside the basic plane
    // count once with its full code point, as Python's ord and JavaScript's codePointAt do in the
    // scripts; summing UTF-16 units or bytes would give other numbers for the same text.
    double sum = 0;
    for (const char32_t c : QString::fromUtf8(utf8.data(), qsizetype(utf8.size())).toUcs4())
        sum += double(c);
    return sum;
}

// The process's kernel time and page faults, in milliseconds and faults.
std::pair<double, double> kernel_use()
{
#ifdef Q_OS_LINUX
    // The figures cover the whole process with its threads, from its start. One reading alone says
    // nothing about a step; print_step subtracts the one taken when the step began.
    rusage u{};
    if (getrusage(RUSAGE_SELF, &u) == 0)
        return {double(u.ru_stime.tv_sec) * 1e3 + double(u.ru_stime.tv_usec) / 1e3, double(u.ru_minflt + u.ru_majflt)};
#endif
    // Zeros stand for "not measured", and print_step leaves the kernel fields out on seeing them.
    return {0, 0};
}
// Only engine_step_start writes to it. In DuckDB's process it stays at zero, which is how
// print_step knows to add kernel figures for the engine alone: a running process that was measured
// has had page faults, so a count above zero means a start was recorded.
std::pair<double, double> g_step_kernel_start;

// Before an engine step: its peak memory and its kernel time start from here.
void engine_step_start()
{
    // The peak is reset before the kernel's counters are read, so the reset's own work in the
    // kernel is not charged to the step.
    bench::reset_peak_rss();
    g_step_kernel_start = kernel_use();
}

// `peak_kb` is read right after the step, before its check adds anything.
void print_step(const QString &dataset, const char *step, double secs, qint64 peak_kb, const QJsonObject &check)
{
    // One line of compact JSON behind the word STEP is the whole interface between a tool's
    // process and the report; the two scripts print the same fields. A new field needs a default
    // in parse_steps for the tools that do not send it.
    QJsonObject line{{QStringLiteral("dataset"), dataset},
                     {QStringLiteral("step"), QLatin1String(step)},
                     {QStringLiteral("secs"), secs},
                     {QStringLiteral("peak_kb"), double(peak_kb)},
                     {QStringLiteral("thp"), bench::thp_enabled()},
                     {QStringLiteral("check"), check}};
    if (g_step_kernel_start.second > 0) {
        // The engine's steps: what the kernel spent on them (first writes to fresh memory).
        const auto [sys_ms, faults] = kernel_use();
        line.insert(QStringLiteral("sys_ms"), sys_ms - g_step_kernel_start.first);
        line.insert(QStringLiteral("faults"), faults - g_step_kernel_start.second);
    }
    std::printf("STEP %s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
    // Output into a pipe is buffered in blocks. Flushing after each line means that a process that
    // dies in a later step still leaves the results it had.
    std::fflush(stdout);
}

// A skipped step gives no result for the report, only a note at its end. The reason is cut to 300
// characters, the same limit as in the scripts, as an engine's message can carry a whole query.
void print_skip(const QString &dataset, const char *step, const QString &reason)
{
    const QJsonObject line{{QStringLiteral("dataset"), dataset}, {QStringLiteral("step"), QLatin1String(step)},
                           {QStringLiteral("reason"), reason.left(300)}};
    std::printf("SKIP %s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// The engine

QJsonObject engine_frame_check(const DataFrame &df)
{
    // The peers build the same keys: "rows", and "sum:" and "nulls:" for each numeric column.
    // same_check wants equal sets of keys, so a column that one tool loads as a number and another
    // as text shows up as a difference, not just a wrong sum.
    QJsonObject c{{QStringLiteral("rows"), double(df.row_count())}};
    for (const Column &col : df.columns()) {
        if (!dtype_is_numeric(col.dtype()))
            continue;
        double sum = 0;
        qint64 nulls = 0;
        for (qsizetype r = 0; r < col.size(); ++r) {
            const std::optional<double> v = col.is_null(r) ? std::nullopt : col.number(r);
            if (v)
                sum += *v;
            else
                ++nulls;
        }
        c.insert(QStringLiteral("sum:") + col.name(), sum);
        c.insert(QStringLiteral("nulls:") + col.name(), double(nulls));
    }
    return c;
}

// Checks the order without comparing rows: values 1, 2, 3 in that order give 0·1 + 1·2 + 2·3 = 8,
// while 3, 1, 2 give 0·3 + 1·1 + 2·2 = 5. Only the key columns are summed, so rows that tie on
// every key may come in either order and tools without a stable sort still agree.
QJsonObject engine_sort_check(const DataFrame &df, const QJsonArray &keys)
{
    QJsonObject c{{QStringLiteral("rows"), double(df.row_count())}};
    for (const QJsonValue &k : keys) {
        const QString name = k[QLatin1String("column")].toString();
        const Column *col = df.column(name);
        // Keys that are neither numbers nor plain text, such as dates, are left out of the check.
        // The peers have to leave out the same ones, or the sets of keys differ.
        if (!col || (!dtype_is_numeric(col->dtype()) && col->dtype() != DType::Object) || col->is_nested())
            continue;
        const bool text = col->dtype() == DType::Object;
        double pos = 0;
        qint64 nulls = 0;
        for (qsizetype r = 0; r < col->size(); ++r) {
            // A missing value adds nothing, yet its row still counts in r. Missing values placed
            // first instead of last would therefore shift the weights of the others and change the
            // sum.
            if (col->is_null(r)) {
                ++nulls;
                continue;
            }
            pos += double(r % 7) * (text ? code_point_sum(col->string_view(r)) : col->number(r).value_or(0));
        }
        c.insert(QStringLiteral("pos:") + name, pos);
        c.insert(QStringLiteral("nulls:") + name, double(nulls));
    }
    return c;
}

// The engine names a summary column with its source column and method joined by an underscore, and
// the check uses that name as its key. Only sums over the groups are taken, so the order of the
// groups is not tested here. A summary that is not numeric, like the latest order date, is left
// out in the peers too.
QJsonObject engine_group_check(const DataFrame &df, const QJsonArray &summaries)
{
    QJsonObject c{{QStringLiteral("groups"), double(df.row_count())}};
    for (const QJsonValue &s : summaries) {
        const QString name = s[QLatin1String("column")].toString() + QLatin1Char('_') + s[QLatin1String("method")].toString();
        const Column *col = df.column(name);
        if (!col || !dtype_is_numeric(col->dtype()))
            continue;
        double sum = 0;
        for (qsizetype r = 0; r < col->size(); ++r)
            sum += col->is_null(r) ? 0 : col->number(r).value_or(0);
        c.insert(name, sum);
    }
    return c;
}

// A join's check: the row count, the sums of the `sums` columns and the positional sums of the
// `order` columns, which only agree when the rows come in the same order.
QJsonObject engine_join_check(const DataFrame &df, const QJsonObject &join)
{
    // A column may stand in both lists, as id does in the generated joins, and then gets a plain
    // and a positional sum. Its count of missing values is the same both times, so the second
    // insert changes nothing.
    QJsonObject c{{QStringLiteral("rows"), double(df.row_count())}};
    for (const char *kind : {"sums", "order"}) {
        const bool positional = qstrcmp(kind, "order") == 0;
        for (const QJsonValue &v : join[QLatin1String(kind)].toArray()) {
            const Column *col = df.column(v.toString());
            // A name that the result lacks is passed over here as in the peers' checks.
            if (!col)
                continue;
            double sum = 0;
            qint64 nulls = 0;
            for (qsizetype r = 0; r < col->size(); ++r) {
                const std::optional<double> x = col->is_null(r) ? std::nullopt : col->number(r);
                // In a left join the right side's number is missing for each left row without a
                // match, so this count also tells whether the tools found the same unmatched rows.
                if (!x) {
                    ++nulls;
                    continue;
                }
                sum += positional ? double(r % 7) * *x : *x;
            }
            c.insert((positional ? QStringLiteral("pos:") : QStringLiteral("sum:")) + v.toString(), sum);
            c.insert(QStringLiteral("nulls:") + v.toString(), double(nulls));
        }
    }
    return c;
}

// The filter in the engine's own expression language, as its filter step gets it from a user.
QString engine_filter_text(const QJsonArray &filter)
{
    // The alternatives are put in brackets and joined by "or", the conditions in them by "and", so
    // the grouping made by parse_filter survives as text. Two alternatives give the shape (A and
    // B) or (C).
    QStringList alternatives;
    for (const QJsonValue &all : filter) {
        QStringList conditions;
        for (const QJsonValue &c : all.toArray()) {
            // Names and values go through the engine's own quoting helpers rather than being
            // pasted in, so a column name with blanks or a text with quotes remains one token of
            // the expression. A text test is written as a method on the column, a comparison as an
            // operator between the two.
            const QString column = expr_column_ref(c[QLatin1String("column")].toString());
            const QString op = c[QLatin1String("op")].toString();
            const QString value = expr_value_literal(plan_value(c[QLatin1String("value")]));
            conditions << (is_text_test(op) ? QStringLiteral("%1.%2(%3)").arg(column, op, value)
                                            : column + QLatin1Char(' ') + op + QLatin1Char(' ') + value);
        }
        alternatives << QLatin1Char('(') + conditions.join(QLatin1String(" and ")) + QLatin1Char(')');
    }
    return alternatives.join(QLatin1String(" or "));
}

StepPtr engine_group_step(const QJsonObject &ds)
{
    // The plan has one entry per summary, while the engine's step wants a list of methods per
    // column. For delay/count, qty/sum and delay/mean the map ends up as delay: [count, mean] and
    // qty: [sum]. The recipe calls this with its own entry, which uses the same "group" and "aggs"
    // keys.
    QVariantMap agg;
    for (const QJsonValue &s : ds[QLatin1String("aggs")].toArray()) {
        const QString column = s[QLatin1String("column")].toString();
        // value() gives an empty list for a column not seen yet, so the first method needs no
        // special case.
        QStringList methods = agg.value(column).toStringList();
        methods << s[QLatin1String("method")].toString();
        agg.insert(column, methods);
    }
    return make_step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, ds[QLatin1String("group")].toVariant().toStringList()},
                                          {StepParam::GROUP_BY_AGG_DICT, agg}});
}

double elapsed(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

// The further steps of a dataset (text filters, sorts, joins, a recipe), each on the frame as
// loaded; `fresh` loads it anew.
void run_engine_extras(const QJsonObject &ds, DataFrame::Ptr &df, const std::function<void()> &fresh)
{
    // Each step is put together as two functions, `run` and `check`, by its kind and then timed in
    // one place at the bottom, so each kind is measured alike. Building the step and reading a
    // join's right side happen before the clock starts.
    const QString name = ds[QLatin1String("name")].toString();
    // The right frames by their path, kept until the dataset is done, so a join that does not ask
    // for a fresh frame can use the one read earlier.
    std::map<QString, DataFrame::Ptr> right_sides;
    QElapsedTimer timer;
    for (const QJsonValue &e : ds[QLatin1String("extra")].toArray()) {
        const QJsonObject x = e.toObject();
        const QString kind = x[QLatin1String("kind")].toString();
        const QByteArray step_name = x[QLatin1String("name")].toString().toUtf8();
        // A step that names one tool is run by that tool alone. The others pass over it silently,
        // without a SKIP line, and the report does not count it as missing.
        if (x[QLatin1String("only")].toString().size() && x[QLatin1String("only")].toString() != QLatin1String("engine"))
            continue;
        // A step that throws becomes a SKIP line, and the loop goes on with the next one on the
        // same frame.
        try {
            std::function<QJsonObject(const DataFrame &)> check;
            // `run` must hold `df` by reference, not a copy: the fresh load comes after the
            // function is built, and a copied pointer would run the step on the old frame and keep
            // that one in memory besides.
            std::function<DataFrame::Ptr()> run;
            if (kind == QLatin1String("filter")) {
                const StepPtr step = make_step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, engine_filter_text(x[QLatin1String("filter")].toArray())}});
                run = [&, step] { return run_step_on_frame(*step, df); };
                check = engine_frame_check;
            } else if (kind == QLatin1String("sort")) {
                std::vector<SortKey> keys;
                // The plan stores "descending", the engine's key takes "ascending", hence the
                // negation.
                for (const QJsonValue &k : x[QLatin1String("sort")].toArray())
                    keys.push_back({k[QLatin1String("column")].toString(), !k[QLatin1String("descending")].toBool()});
                run = [&, keys] { return sort_rows(df, keys); };
                check = [&](const DataFrame &out) { return engine_sort_check(out, x[QLatin1String("sort")].toArray()); };
            } else if (kind == QLatin1String("join")) {
                // The right side is loaded anew too where the left one is.
                const QString path = x[QLatin1String("right")].toString();
                // This read lies outside the timing, since the clock starts only after the step is
                // built. With "fresh" the right frame is replaced, so that it carries nothing an
                // earlier join left with it.
                if (!right_sides.count(path) || x[QLatin1String("fresh")].toBool())
                    right_sides[path] = read_local_file(path);
                // The right frame is passed in as an in-memory connection, and "right" serves as
                // the connection's table name, the worksheet's id and its name at once; the three
                // have to stay the same. The kind of join is the plan's "how", inner or left.
                const StepPtr step = make_step(
                    StepType::JOIN, {{StepParam::CONN_CONF, QVariant::fromValue(ConnConfPtr(std::make_shared<InMemoryConnConf>(right_sides[path], QStringLiteral("right"))))},
                                     {StepParam::RIGHT_WS_UUID, QStringLiteral("right")},
                                     {StepParam::RIGHT_WS_NAME, QStringLiteral("right")},
                                     {StepParam::LEFT_KEY_COLUMN_NAME, x[QLatin1String("left_key")].toString()},
                                     {StepParam::RIGHT_KEY_COLUMN_NAME, x[QLatin1String("right_key")].toString()},
                                     {StepParam::JOIN_TECHNIQUE, x[QLatin1String("how")].toString()}});
                run = [&, step] { return run_step_on_frame(*step, df); };
                check = [&](const DataFrame &out) { return engine_join_check(out, x); };
            } else if (kind == QLatin1String("recipe")) {
                // Filter, formula, group-by and sort, replayed as a recipe replays them.
                const QJsonObject f = x[QLatin1String("formula")].toObject();
                const QJsonObject sort = x[QLatin1String("sort")].toObject();
                // The order matters: the formula runs on the rows the filter left, the group-by
                // sums the formula's new column, and the sort uses a column such as total_sum that
                // exists only after the group-by.
                const StepList steps{
                    make_step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, engine_filter_text(x[QLatin1String("filter")].toArray())}}),
                    make_step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, f[QLatin1String("name")].toString()},
                                                      {StepParam::FORMULA_EXPRESSION, expr_column_ref(f[QLatin1String("a")].toString()) + QStringLiteral(" * ")
                                                                                          + expr_column_ref(f[QLatin1String("b")].toString())}}),
                    engine_group_step(x),
                    make_step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{sort[QLatin1String("column")].toString()}},
                                               {StepParam::ASCENDING_LIST, QVariantList{!sort[QLatin1String("descending")].toBool()}}})};
                run = [&, steps] {
                    const StepListRun replay = run_steps_on_frame(steps, df);
                    // The replay reports a failure in its result instead of throwing. It is thrown
                    // again here so that it reaches the same handler as the failures of single
                    // steps.
                    if (replay.error)
                        std::rethrow_exception(replay.error);
                    return replay.frame;
                };
                // Joins two checks in one: the sums over the groups, and the positional sum of the
                // sort key. The sort check's "rows" is dropped because "groups" already holds that
                // count, and the peers' recipe checks have no such key either.
                check = [&](const DataFrame &out) {
                    QJsonObject c = engine_group_check(out, x[QLatin1String("aggs")].toArray());
                    const QJsonObject order = engine_sort_check(out, QJsonArray{sort});
                    for (auto it = order.begin(); it != order.end(); ++it) {
                        if (it.key() != QLatin1String("rows"))
                            c.insert(it.key(), it.value());
                    }
                    return c;
                };
            } else {
                continue;
            }
            // The reload comes before the step's start is recorded, so neither its time nor its
            // page faults are counted in the step.
            if (x[QLatin1String("fresh")].toBool())
                fresh();
            engine_step_start();
            timer.start();
            const DataFrame::Ptr out = run();
            const double secs = elapsed(timer);
            // Read before the check runs, as the check converts texts and would raise the
            // high-water mark itself.
            const qint64 peak = bench::peak_rss_kb();
            print_step(name, step_name.constData(), secs, peak, check(*out));
        } catch (const std::exception &ex) {
            print_skip(name, step_name.constData(), QString::fromUtf8(ex.what()));
        }
    }
}

// The body of the engine's own process: for each dataset it loads the file, runs the steps that
// the plan asks for and then the further ones, printing a line after each. It returns 0 even when
// steps were skipped; main sees a gap by the missing results, not by the exit status.
int run_engine(const QJsonObject &plan)
{
    // The client starts its engine when it starts; the first query here pays no start-up.
    run_sql({}, QStringLiteral("SELECT 1"));
    for (const QJsonValue &d : plan[QLatin1String("datasets")].toArray()) {
        const QJsonObject ds = d.toObject();
        const QString name = ds[QLatin1String("name")].toString();
        QElapsedTimer timer;
        DataFrame::Ptr df;
        try {
            engine_step_start();
            timer.start();
            df = read_local_file(ds[QLatin1String("path")].toString());
            const double secs = elapsed(timer);
            const qint64 peak = bench::peak_rss_kb();
            print_step(name, "load", secs, peak, engine_frame_check(*df));
        } catch (const std::exception &e) {
            print_skip(name, "load", QString::fromUtf8(e.what()));
            // Without a frame there is nothing to run the steps on, so the dataset ends here. The
            // report then has no engine result for its steps and the program ends with status 1.
            continue;
        }
        // A step that could reuse what an earlier step left with the frame (a sort's text codes)
        // runs on the file loaded anew, as on a worksheet just opened.
        const auto fresh = [&] {
            // The old frame is let go before the new one is read, so that the two need not be in
            // memory together and raise the step's peak.
            df.reset();
            df = read_local_file(ds[QLatin1String("path")].toString());
        };
        // Each step on the loaded frame, as a user applies one step to a worksheet.
        const std::pair<const char *, std::function<void()>> steps[] = {
            {"filter",
             [&] {
                 const StepPtr step = make_step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, engine_filter_text(ds[QLatin1String("filter")].toArray())}});
                 // The clock is started again after the step is built, so translating the filter
                 // into the engine's language is not part of the time.
                 timer.restart();
                 const DataFrame::Ptr out = run_step_on_frame(*step, df);
                 const double secs = elapsed(timer);
                 const qint64 peak = bench::peak_rss_kb();
                 print_step(name, "filter", secs, peak, engine_frame_check(*out));
             }},
            {"sort",
             [&] {
                 std::vector<SortKey> keys;
                 for (const QJsonValue &k : ds[QLatin1String("sort")].toArray())
                     keys.push_back({k[QLatin1String("column")].toString(), !k[QLatin1String("descending")].toBool()});
                 // As with the filter, only the sort itself is timed; turning the plan's keys into
                 // the engine's lies before it. The frame is the one loaded at the start, since
                 // this sort comes before the group-by replaces it.
                 timer.restart();
                 const DataFrame::Ptr out = sort_rows(df, keys);
                 const double secs = elapsed(timer);
                 const qint64 peak = bench::peak_rss_kb();
                 print_step(name, "sort", secs, peak, engine_sort_check(*out, ds[QLatin1String("sort")].toArray()));
             }},
            {"group",
             [&] {
                 fresh();
                 const StepPtr step = engine_group_step(ds);
                 // The caller has already recorded a start, but the reload in between would count
                 // as the step's own kernel time and memory. Recording it again after the reload
                 // leaves that out.
                 engine_step_start();
                 timer.restart();
                 const DataFrame::Ptr out = run_step_on_frame(*step, df);
                 const double secs = elapsed(timer);
                 const qint64 peak = bench::peak_rss_kb();
                 print_step(name, "group", secs, peak, engine_group_check(*out, ds[QLatin1String("aggs")].toArray()));
             }},
        };
        // The name of a step is also its key in the plan, and an empty array there means that the
        // step was not asked for.
        for (const auto &[step, run] : steps) {
            if (ds[QLatin1String(step)].toArray().isEmpty())
                continue;
            try {
                engine_step_start();
                run();
            } catch (const std::exception &e) {
                print_skip(name, step, QString::fromUtf8(e.what()));
            }
        }
        // The further steps get the frame by reference and the means to replace it, so after the
        // group-by they work on the frame that it reloaded unless they ask for another.
        run_engine_extras(ds, df, fresh);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// DuckDB through its C API: results are DuckDB's own materialised query results.

struct DuckError
{
    // Thrown by duck_exec only. It does not derive from std::exception, so a handler for that type
    // does not catch it; callers that want to go on after a failure have to name this type.
    QString message;
};

// For statements whose rows nobody reads, such as SET, CREATE and DROP. The timed queries do not
// go through here, because their results are needed for the checks.
void duck_exec(duckdb_connection con, const QString &sql)
{
    duckdb_result r;
    if (duckdb_query(con, sql.toUtf8().constData(), &r) == DuckDBError) {
        // The message belongs to the result, so it is copied before the result is destroyed. A
        // failed query's result has to be destroyed as well as a good one's.
        const QString message = QString::fromUtf8(duckdb_result_error(&r));
        duckdb_destroy_result(&r);
        throw DuckError{message};
    }
    duckdb_destroy_result(&r);
}

// Has to list the same types as duck_value: one that is added only here would be summed as 0.
// HUGEINT is among them because DuckDB's sum over whole numbers comes back in that type. Booleans
// and dates are left out, as they are in the pandas and polars checks.
bool duck_numeric(duckdb_type type)
{
    switch (type) {
    case DUCKDB_TYPE_TINYINT:
    case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_UTINYINT:
    case DUCKDB_TYPE_USMALLINT:
    case DUCKDB_TYPE_UINTEGER:
    case DUCKDB_TYPE_UBIGINT:
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE:
    case DUCKDB_TYPE_HUGEINT:
        return true;
    default:
        return false;
    }
}

// `data` is a chunk's array in the column's own physical type and `r` a row within that chunk, not
// within the result. The cast must fit the type exactly, or it reads with the wrong stride.
double duck_value(duckdb_type type, const void *data, idx_t r)
{
    switch (type) {
    case DUCKDB_TYPE_TINYINT: return static_cast<const int8_t *>(data)[r];
    case DUCKDB_TYPE_SMALLINT: return static_cast<const int16_t *>(data)[r];
    case DUCKDB_TYPE_INTEGER: return static_cast<const int32_t *>(data)[r];
    case DUCKDB_TYPE_BIGINT: return double(static_cast<const int64_t *>(data)[r]);
    case DUCKDB_TYPE_UTINYINT: return static_cast<const uint8_t *>(data)[r];
    case DUCKDB_TYPE_USMALLINT: return static_cast<const uint16_t *>(data)[r];
    case DUCKDB_TYPE_UINTEGER: return static_cast<const uint32_t *>(data)[r];
    case DUCKDB_TYPE_UBIGINT: return double(static_cast<const uint64_t *>(data)[r]);
    case DUCKDB_TYPE_FLOAT: return static_cast<const float *>(data)[r];
    case DUCKDB_TYPE_DOUBLE: return static_cast<const double *>(data)[r];
    case DUCKDB_TYPE_HUGEINT: {
        // Sums of integers: exact while they fit 64 bits (a negative one has upper -1 and its
        // low word alone would lose the last digits in a double).
        const duckdb_hugeint h = static_cast<const duckdb_hugeint *>(data)[r];
        // For -1 the upper word is -1 and the lower one 2^64 - 1, which cast to int64_t is -1
        // again. The two conditions are the ranges 0 to INT64_MAX and INT64_MIN to -1.
        if ((h.upper == 0 && h.lower <= uint64_t(INT64_MAX)) || (h.upper == -1 && h.lower > uint64_t(INT64_MAX)))
            return double(int64_t(h.lower));
        // Beyond 64 bits the value is upper · 2^64 + lower, rounded to what a double holds: upper
        // 1 and lower 5 give about 1.8e19.
        return double(h.upper) * 18446744073709551616.0 + double(h.lower);
    }
    // Not reached for the types that duck_numeric lets through.
    default: return 0;
    }
}

// What a check adds up over one column of a result.
struct DuckColumn
{
    // The column's place in the result, needed to find its vector in each chunk. The first four
    // fields say what to add up and are set by the check functions in this order; the last two
    // start at zero and are filled by duck_add_up.
    idx_t index = 0;
    QString name;
    duckdb_type type = DUCKDB_TYPE_INVALID;
    // True multiplies each value by its row's position modulo 7, which tests the order; false
    // gives a plain sum.
    bool positional = false;
    double sum = 0;
    qint64 nulls = 0;
};

// Adds up the columns over every chunk of a result (fetched once) and returns its row count.
qint64 duck_add_up(duckdb_result &result, std::vector<DuckColumn> &cols)
{
    // The number of rows in the chunks before the current one. The weights must run on across
    // chunks: with chunks of 2,048 rows the first row of the second one has the weight 2048 % 7 =
    // 4, not 0.
    qint64 row = 0;
    for (;;) {
        // Fetching uses the result up, so a second pass over it would find no rows. A check that
        // wants several figures has to ask for them in one call, by passing a list with one entry
        // for each figure.
        duckdb_data_chunk chunk = duckdb_fetch_chunk(result);
        if (!chunk)
            break;
        const idx_t n = duckdb_data_chunk_get_size(chunk);
        for (DuckColumn &c : cols) {
            duckdb_vector vec = duckdb_data_chunk_get_vector(chunk, c.index);
            const void *data = duckdb_vector_get_data(vec);
            // The mask may be null when a column has no missing values;
            // duckdb_validity_row_is_valid takes that as valid for each row.
            uint64_t *validity = duckdb_vector_get_validity(vec);
            for (idx_t r = 0; r < n; ++r) {
                if (!duckdb_validity_row_is_valid(validity, r)) {
                    ++c.nulls;
                    continue;
                }
                double v = 0;
                if (c.type == DUCKDB_TYPE_VARCHAR) {
                    // DuckDB keeps short strings inside the duckdb_string_t itself, so the data
                    // pointer can point into `s`. The view is used up in the next line, while this
                    // copy still exists.
                    duckdb_string_t s = static_cast<duckdb_string_t *>(const_cast<void *>(data))[r];
                    v = code_point_sum(std::string_view(duckdb_string_t_data(&s), duckdb_string_t_length(s)));
                } else {
                    v = duck_value(c.type, data, r);
                }
                c.sum += c.positional ? v * double((row + qint64(r)) % 7) : v;
            }
        }
        row += qint64(n);
        // Each fetched chunk is the caller's to destroy. The vectors and their data belong to it,
        // so this comes after the last column was read.
        duckdb_destroy_data_chunk(&chunk);
    }
    return row;
}

// A name that is not found gives the number of columns, one past the last index, and the callers
// test for that. Where two columns share a name the first one counts, which in a join is the left
// table's.
idx_t duck_column(duckdb_result &result, const QString &name)
{
    for (idx_t c = 0; c < duckdb_column_count(&result); ++c) {
        if (QString::fromUtf8(duckdb_column_name(&result, c)) == name)
            return c;
    }
    return duckdb_column_count(&result);
}

QJsonObject duck_frame_check(duckdb_result &result)
{
    // The columns to add up are collected first because the result can be gone through only once.
    // duck_add_up then both returns the row count and fills in the sums that the loop below puts
    // into the check.
    std::vector<DuckColumn> cols;
    for (idx_t c = 0; c < duckdb_column_count(&result); ++c) {
        if (duck_numeric(duckdb_column_type(&result, c)))
            cols.push_back({c, QString::fromUtf8(duckdb_column_name(&result, c)), duckdb_column_type(&result, c)});
    }
    QJsonObject check{{QStringLiteral("rows"), double(duck_add_up(result, cols))}};
    for (const DuckColumn &c : cols) {
        check.insert(QStringLiteral("sum:") + c.name, c.sum);
        check.insert(QStringLiteral("nulls:") + c.name, double(c.nulls));
    }
    return check;
}

QJsonObject duck_sort_check(duckdb_result &result, const QJsonArray &keys)
{
    std::vector<DuckColumn> cols;
    for (const QJsonValue &k : keys) {
        const QString name = k[QLatin1String("column")].toString();
        // Keys the result does not have are left out, as in engine_sort_check, so that both tools
        // report the same set.
        const idx_t c = duck_column(result, name);
        if (c == duckdb_column_count(&result))
            continue;
        const duckdb_type type = duckdb_column_type(&result, c);
        // Only numbers and text have a positional sum here, the same choice as in the engine's
        // check.
        if (duck_numeric(type) || type == DUCKDB_TYPE_VARCHAR)
            cols.push_back({c, name, type, true});
    }
    QJsonObject check{{QStringLiteral("rows"), double(duck_add_up(result, cols))}};
    for (const DuckColumn &c : cols) {
        check.insert(QStringLiteral("pos:") + c.name, c.sum);
        check.insert(QStringLiteral("nulls:") + c.name, double(c.nulls));
    }
    return check;
}

QJsonObject duck_group_check(duckdb_result &result)
{
    std::vector<DuckColumn> cols;
    for (idx_t c = 0; c < duckdb_column_count(&result); ++c) {
        const QString name = QString::fromUtf8(duckdb_column_name(&result, c));
        // The prefix sets the summaries apart from the key columns: a numeric key, such as a year,
        // would otherwise be summed too and give an entry that the other tools do not have. It is
        // ten characters long, so mid(10) turns "__summary qty_sum" into qty_sum, the name the
        // engine uses.
        if (name.startsWith(QLatin1String("__summary ")) && duck_numeric(duckdb_column_type(&result, c)))
            cols.push_back({c, name.mid(10), duckdb_column_type(&result, c)});
    }
    QJsonObject check{{QStringLiteral("groups"), double(duck_add_up(result, cols))}};
    for (const DuckColumn &c : cols)
        check.insert(c.name, c.sum);
    return check;
}

QString duck_filter_sql(const QJsonArray &filter)
{
    // Same nesting as in engine_filter_text: conditions joined by AND in brackets, the brackets
    // joined by OR. Names and values are quoted by the engine's SQL helpers before they are placed
    // in the text.
    QStringList alternatives;
    for (const QJsonValue &all : filter) {
        QStringList conditions;
        for (const QJsonValue &c : all.toArray()) {
            const QString column = sql_identifier(c[QLatin1String("column")].toString());
            const QString value = sql_literal(plan_value(c[QLatin1String("value")]));
            // The text tests become DuckDB functions. Cutting four characters from "startswith"
            // leaves "starts" and from "endswith" leaves "ends", which with "_with" behind them
            // give starts_with and ends_with.
            const QString op = c[QLatin1String("op")].toString();
            // Two-valued, as the engine's filters: a missing value fails all but !=. A WHERE
            // clause of ANDs and ORs already drops the rows where a comparison is missing.
            if (op == QLatin1String("!="))
                conditions << column + QLatin1String(" IS DISTINCT FROM ") + value;
            else if (op == QLatin1String("startswith") || op == QLatin1String("endswith"))
                conditions << QStringLiteral("%1_with(%2, %3)").arg(op.left(op.size() - 4), column, value);
            else if (op == QLatin1String("contains"))
                conditions << QStringLiteral("contains(%1, %2)").arg(column, value);
            else
                conditions << QStringLiteral("%1 %2 %3").arg(column, op == QLatin1String("==") ? QStringLiteral("=") : op, value);
        }
        alternatives << QLatin1Char('(') + conditions.join(QLatin1String(" AND ")) + QLatin1Char(')');
    }
    return alternatives.join(QLatin1String(" OR "));
}

QString duck_group_sql(const QJsonObject &ds)
{
    // Builds the grouped query from the keys and summaries. It takes a dataset's entry or a
    // recipe's, because both hold "group" and "aggs".
    QStringList keys;
    for (const QJsonValue &k : ds[QLatin1String("group")].toArray())
        keys << sql_identifier(k.toString());
    QStringList select = keys;
    for (const QJsonValue &s : ds[QLatin1String("aggs")].toArray()) {
        const QString column = s[QLatin1String("column")].toString();
        QString method = s[QLatin1String("method")].toString();
        // Only the function's name changes; the alias below is built from the plan's own method,
        // so the column is still called ..._mean as in the other tools.
        if (method == QLatin1String("mean"))
            method = QStringLiteral("avg");
        select << QStringLiteral("%1(%2) AS %3").arg(method, sql_identifier(column),
                                                     sql_identifier(QStringLiteral("__summary ") + column + QLatin1Char('_') + s[QLatin1String("method")].toString()));
    }
    // The groups are sorted by their keys, as the pandas and polars steps do it, so the work
    // compared is the same. The recipe takes this text apart at " ORDER BY " and " FROM t ", so
    // these pieces have to keep their exact wording and blanks.
    return QStringLiteral("SELECT %1 FROM t GROUP BY %2 ORDER BY %2").arg(select.join(QLatin1String(", ")), keys.join(QLatin1String(", ")));
}

QJsonObject duck_join_check(duckdb_result &result, const QJsonObject &join)
{
    // A column in both lists gets two entries, one plain and one positional, and the single pass
    // over the result fills both.
    std::vector<DuckColumn> cols;
    for (const char *kind : {"sums", "order"}) {
        for (const QJsonValue &v : join[QLatin1String(kind)].toArray()) {
            const idx_t c = duck_column(result, v.toString());
            // Passes over a name that is missing from the result as well as one that is not
            // numeric; duck_column signals the first by returning the column count, so the order
            // of the two tests matters.
            if (c < duckdb_column_count(&result) && duck_numeric(duckdb_column_type(&result, c)))
                cols.push_back({c, v.toString(), duckdb_column_type(&result, c), qstrcmp(kind, "order") == 0});
        }
    }
    QJsonObject check{{QStringLiteral("rows"), double(duck_add_up(result, cols))}};
    for (const DuckColumn &c : cols) {
        check.insert((c.positional ? QStringLiteral("pos:") : QStringLiteral("sum:")) + c.name, c.sum);
        check.insert(QStringLiteral("nulls:") + c.name, double(c.nulls));
    }
    return check;
}

QString duck_scan(const QString &file)
{
    // Chooses the reader by the file's ending and takes anything else for CSV. It serves the right
    // sides of joins, for which the plan holds only a path; a dataset's own file is read by the
    // format in the plan.
    const QString path = sql_literal(file);
    if (file.endsWith(QLatin1String(".parquet")))
        return QStringLiteral("read_parquet(%1)").arg(path);
    if (file.endsWith(QLatin1String(".jsonl")))
        return QStringLiteral("read_json_auto(%1)").arg(path);
    return QStringLiteral("read_csv(%1)").arg(path);
}

using DuckTimed = std::function<void(const char *, const QString &, const std::function<QJsonObject(duckdb_result &)> &)>;

// The further steps of a dataset on table t. A join keeps the left rows' order, and each left
// row's matches in the right rows' order, as the engine's join does; an "unordered" join is
// DuckDB's plain join, for comparison.
void run_duckdb_extras(duckdb_connection con, const QJsonObject &ds, const DuckTimed &timed)
{
    // The position of a file in this list is the number of its table: the first right side is r0,
    // the second r1.
    QStringList right_tables;
    for (const QJsonValue &e : ds[QLatin1String("extra")].toArray()) {
        const QJsonObject x = e.toObject();
        const QString kind = x[QLatin1String("kind")].toString();
        const QByteArray step = x[QLatin1String("name")].toString().toUtf8();
        const QString only = x[QLatin1String("only")].toString();
        // The unordered joins name DuckDB here and so run in this tool only.
        if (!only.isEmpty() && only != QLatin1String("duckdb"))
            continue;
        if (kind == QLatin1String("filter")) {
            timed(step.constData(), QStringLiteral("SELECT * FROM t WHERE ") + duck_filter_sql(x[QLatin1String("filter")].toArray()), duck_frame_check);
        } else if (kind == QLatin1String("sort")) {
            QStringList order;
            for (const QJsonValue &k : x[QLatin1String("sort")].toArray())
                order << sql_identifier(k[QLatin1String("column")].toString())
                             + (k[QLatin1String("descending")].toBool() ? QLatin1String(" DESC NULLS LAST") : QLatin1String(" ASC NULLS LAST"));
            timed(step.constData(), QStringLiteral("SELECT * FROM t ORDER BY ") + order.join(QLatin1String(", ")),
                  [&](duckdb_result &r) { return duck_sort_check(r, x[QLatin1String("sort")].toArray()); });
        } else if (kind == QLatin1String("join")) {
            const QString file = x[QLatin1String("right")].toString();
            qsizetype at = right_tables.indexOf(file);
            if (at < 0) {
                at = right_tables.size();
                right_tables << file;
                // Loaded outside the timing and kept for the later joins with the same file, so
                // the inner and the left join on the customers share one table.
                duck_exec(con, QStringLiteral("CREATE OR REPLACE TABLE r%1 AS SELECT * FROM %2").arg(at).arg(duck_scan(file)));
            }
            const QString lk = sql_identifier(x[QLatin1String("left_key")].toString());
            const QString rk = sql_identifier(x[QLatin1String("right_key")].toString());
            const QString how = x[QLatin1String("how")].toString().toUpper();
            // A key of the same name on both sides is shown once, as the engine shows it.
            const QString right_columns = lk == rk ? QStringLiteral("r.* EXCLUDE (%1)").arg(rk) : QStringLiteral("r.*");
            // With the orders and the customers this gives SELECT l.*, r.* without the key FROM t
            // AS l INNER JOIN r0 AS r ON l.customer = r.customer. The kind of join comes from the
            // plan in lower case and is put in capitals above.
            QString sql = QStringLiteral("SELECT l.*, %1 FROM t AS l %2 JOIN r%3 AS r ON l.%4 = r.%5")
                              .arg(right_columns, how).arg(at).arg(lk, rk);
            // rowid numbers the rows as they were loaded, so sorting by the left one brings back
            // the file's order, and the right one then orders the matches of a single left row.
            // Without this DuckDB may return a join's rows in another order, and the positional
            // sums would differ.
            if (!x[QLatin1String("unordered")].toBool())
                sql += QStringLiteral(" ORDER BY l.rowid, r.rowid NULLS LAST");
            timed(step.constData(), sql, [&](duckdb_result &r) { return duck_join_check(r, x); });
        } else if (kind == QLatin1String("recipe")) {
            // The recipe as one query.
            const QJsonObject f = x[QLatin1String("formula")].toObject();
            const QJsonObject sort = x[QLatin1String("sort")].toObject();
            // Takes the grouped query without its sort, since the recipe sorts by a summary and
            // not by the keys.
            const QString grouped = duck_group_sql(x).section(QLatin1String(" ORDER BY "), 0, 0);
            // The filter and the formula go into a subquery, so the grouped query can use the
            // formula's column by name like one of the table's.
            const QString source = QStringLiteral("(SELECT *, %1 * %2 AS %3 FROM t WHERE %4)")
                                       .arg(sql_identifier(f[QLatin1String("a")].toString()), sql_identifier(f[QLatin1String("b")].toString()),
                                            sql_identifier(f[QLatin1String("name")].toString()), duck_filter_sql(x[QLatin1String("filter")].toArray()));
            // Puts the subquery where the table stood. The generated recipe becomes SELECT
            // category, sum(total), count(id) FROM (SELECT *, qty * price AS total FROM t WHERE
            // ...) GROUP BY category, sorted by the alias of total_sum descending. The copy is
            // needed because replace() changes the string it is called on.
            const QString sql = QString(grouped).replace(QLatin1String(" FROM t "), QStringLiteral(" FROM %1 ").arg(source))
                                + QStringLiteral(" ORDER BY %1 %2 NULLS LAST")
                                      .arg(sql_identifier(QStringLiteral("__summary ") + sort[QLatin1String("column")].toString()),
                                           sort[QLatin1String("descending")].toBool() ? QLatin1String("DESC") : QLatin1String("ASC"));
            timed(step.constData(), sql, [&](duckdb_result &r) {
                // The summaries' sums and, from the same pass, the positional sum of the sort key.
                std::vector<DuckColumn> cols;
                const QString key = sort[QLatin1String("column")].toString();
                for (idx_t c = 0; c < duckdb_column_count(&r); ++c) {
                    const QString name = QString::fromUtf8(duckdb_column_name(&r, c));
                    if (!name.startsWith(QLatin1String("__summary ")) || !duck_numeric(duckdb_column_type(&r, c)))
                        continue;
                    // The sort key is listed twice, once for its plain sum and once for the
                    // positional one. The list is complete before duck_add_up runs, as the result
                    // cannot be read a second time.
                    cols.push_back({c, name.mid(10), duckdb_column_type(&r, c)});
                    if (name.mid(10) == key)
                        cols.push_back({c, key, duckdb_column_type(&r, c), true});
                }
                QJsonObject check{{QStringLiteral("groups"), double(duck_add_up(r, cols))}};
                // The plain entries go in under the summary's name alone and the positional one
                // with "pos:" and "nulls:", which is the set of keys that the engine's recipe
                // check has.
                for (const DuckColumn &c : cols) {
                    if (!c.positional) {
                        check.insert(c.name, c.sum);
                        continue;
                    }
                    check.insert(QStringLiteral("pos:") + c.name, c.sum);
                    check.insert(QStringLiteral("nulls:") + c.name, double(c.nulls));
                }
                return check;
            });
        }
    }
    // The tables go with the dataset, so their memory is free for the next one, whose right sides
    // are numbered from r0 again.
    for (qsizetype i = 0; i < right_tables.size(); ++i)
        duck_exec(con, QStringLiteral("DROP TABLE r%1").arg(i));
}

int run_duckdb(const QJsonObject &plan)
{
    // The body of DuckDB's own process. A null path opens a database in memory, so nothing is
    // written to a file and the tables are gone when the process ends.
    duckdb_database db;
    duckdb_connection con;
    if (duckdb_open(nullptr, &db) == DuckDBError || duckdb_connect(db, &con) == DuckDBError)
        qFatal("DuckDB did not start");
    // Set to the same number the processes are pinned to, so DuckDB does not start more threads
    // than it has cores to run on.
    duck_exec(con, QStringLiteral("SET threads = %1").arg(plan[QLatin1String("cores")].toInt()));
    for (const QJsonValue &d : plan[QLatin1String("datasets")].toArray()) {
        const QJsonObject ds = d.toObject();
        const QString name = ds[QLatin1String("name")].toString();
        const QString path = sql_literal(ds[QLatin1String("path")].toString());
        const QString format = ds[QLatin1String("format")].toString();
        const QString scan = format == QLatin1String("parquet") ? QStringLiteral("read_parquet(%1)").arg(path)
                             : format == QLatin1String("jsonl") ? QStringLiteral("read_json_auto(%1)").arg(path)
                                                                : QStringLiteral("read_csv(%1)").arg(path);
        QElapsedTimer timer;
        // A query's result, timed to its materialised result, then checked.
        auto timed = [&](const char *step, const QString &sql, const std::function<QJsonObject(duckdb_result &)> &check) {
            // The result is destroyed on both ways out, after an error and after the check. The
            // time ends when duckdb_query returns, with the whole result materialised, so reading
            // it in the check is not counted.
            duckdb_result r;
            bench::reset_peak_rss();
            timer.restart();
            // A query that fails costs only its own step: it is reported as skipped and the
            // dataset goes on.
            if (duckdb_query(con, sql.toUtf8().constData(), &r) == DuckDBError) {
                print_skip(name, step, QString::fromUtf8(duckdb_result_error(&r)));
                duckdb_destroy_result(&r);
                return;
            }
            const double secs = elapsed(timer);
            const qint64 peak = bench::peak_rss_kb();
            print_step(name, step, secs, peak, check(r));
            duckdb_destroy_result(&r);
        };
        try {
            bench::reset_peak_rss();
            timer.start();
            // Copies the file into a table, so the later steps read from memory and the scan is
            // paid for once, as the other tools load a frame.
            duck_exec(con, QStringLiteral("CREATE OR REPLACE TABLE t AS SELECT * FROM ") + scan);
            const double secs = elapsed(timer);
            const qint64 peak = bench::peak_rss_kb();
            duckdb_result all;
            // A second query gives the check its rows. It comes after the time and the peak were
            // taken, so neither includes this copy of the table.
            duckdb_query(con, "SELECT * FROM t", &all);
            print_step(name, "load", secs, peak, duck_frame_check(all));
            duckdb_destroy_result(&all);
        } catch (const DuckError &e) {
            print_skip(name, "load", e.message);
            continue;
        }
        if (!ds[QLatin1String("filter")].toArray().isEmpty())
            timed("filter", QStringLiteral("SELECT * FROM t WHERE ") + duck_filter_sql(ds[QLatin1String("filter")].toArray()), duck_frame_check);
        if (!ds[QLatin1String("sort")].toArray().isEmpty()) {
            // NULLS LAST is written out for both directions, so missing values come last whatever
            // the order and whatever DuckDB's default is, as in the other tools.
            QStringList order;
            for (const QJsonValue &k : ds[QLatin1String("sort")].toArray())
                order << sql_identifier(k[QLatin1String("column")].toString())
                             + (k[QLatin1String("descending")].toBool() ? QLatin1String(" DESC NULLS LAST") : QLatin1String(" ASC NULLS LAST"));
            timed("sort", QStringLiteral("SELECT * FROM t ORDER BY ") + order.join(QLatin1String(", ")),
                  [&](duckdb_result &r) { return duck_sort_check(r, ds[QLatin1String("sort")].toArray()); });
        }
        if (!ds[QLatin1String("group")].toArray().isEmpty())
            timed("group", duck_group_sql(ds), duck_group_check);
        run_duckdb_extras(con, ds, timed);
        // Frees the table before the next dataset is loaded, so that dataset's memory peak does
        // not include it.
        duck_exec(con, QStringLiteral("DROP TABLE t"));
    }
    duckdb_disconnect(&con);
    duckdb_close(&db);
    return 0;
}

// Runs DuckDB statements (scripts/flights_data.sh converts the flights with them).
int run_duckdb_sql(const QStringList &statements)
{
    // The statements share one connection to one database in memory: a table made by the first is
    // there for the next, but what is meant to last has to be written to a file by a statement.
    duckdb_database db;
    duckdb_connection con;
    if (duckdb_open(nullptr, &db) == DuckDBError || duckdb_connect(db, &con) == DuckDBError) {
        std::fprintf(stderr, "DuckDB did not start\n");
        return 1;
    }
    int status = 0;
    for (const QString &sql : statements) {
        try {
            duck_exec(con, sql);
        } catch (const DuckError &e) {
            // The first failure ends the list, as later statements may build on the one that
            // failed. What ran before it is not undone, and the exit status is 1.
            std::fprintf(stderr, "%s\n", qPrintable(e.message));
            status = 1;
            break;
        }
    }
    duckdb_disconnect(&con);
    duckdb_close(&db);
    return status;
}

// ---------------------------------------------------------------------------------------------
// pandas and polars: the same steps and checks from the plan's values.

const char *const PANDAS_SCRIPT = R"PY(
import json, sys, time
import numpy as np
import pandas as pd
plan = json.load(open(sys.argv[1]))
def status(key):
    return next((int(l.split()[1]) for l in open("/proc/self/status") if l.startswith(key + ":")), -1)
def reset():
    try:
        open("/proc/self/clear_refs", "w").write("5")
    except OSError:
        pass
def step(ds, name, fn, check):
    reset()
    t = time.perf_counter()
    try:
        r = fn()
    except Exception as e:
        print("SKIP", json.dumps({"dataset": ds, "step": name, "reason": str(e).split("\n")[0][:300]}), flush=True)
        return None
    secs = time.perf_counter() - t
    print("STEP", json.dumps({"dataset": ds, "step": name, "secs": secs, "peak_kb": status("VmHWM"),
                              "thp": status("THP_enabled"), "check": check(r)}), flush=True)
    return r
def numeric(s):
    return pd.api.types.is_numeric_dtype(s) and not pd.api.types.is_bool_dtype(s)
def frame_check(d):
    c = {"rows": len(d)}
    for name in d.columns:
        if numeric(d[name]):
            c["sum:" + name] = float(d[name].sum())
            c["nulls:" + name] = int(d[name].isna().sum())
    return c
def sort_check(d, keys):
    c = {"rows": len(d)}
    weights = np.arange(len(d)) % 7
    for k in keys:
        s = d[k["column"]]
        if numeric(s):
            values = s.to_numpy(dtype=np.float64, na_value=np.nan)
        elif pd.api.types.is_object_dtype(s) or pd.api.types.is_string_dtype(s):
            codes = {v: float(sum(map(ord, str(v)))) for v in s.dropna().unique()}
            values = s.map(codes).to_numpy(dtype=np.float64, na_value=np.nan)
        else:
            continue
        missing = np.isnan(values)
        c["pos:" + k["column"]] = float((np.where(missing, 0, values) * weights).sum())
        c["nulls:" + k["column"]] = int(missing.sum())
    return c
def group_check(d, aggs):
    c = {"groups": len(d)}
    for a in aggs:
        name = a["column"] + "_" + a["method"]
        if numeric(d[name]):
            c[name] = float(d[name].sum())
    return c
def join_check(d, x):
    c = {"rows": len(d)}
    weights = np.arange(len(d)) % 7
    for kind in ("sums", "order"):
        for name in x[kind]:
            if name not in d.columns or not numeric(d[name]):
                continue
            values = d[name].to_numpy(dtype=np.float64, na_value=np.nan)
            missing = np.isnan(values)
            values = np.where(missing, 0, values)
            c[("pos:" if kind == "order" else "sum:") + name] = float((values * weights).sum() if kind == "order" else values.sum())
            c["nulls:" + name] = int(missing.sum())
    return c
def text_test(s, op, value):
    s = s.astype("object")
    if op == "contains":
        r = s.str.contains(value, regex=False)
    elif op == "startswith":
        r = s.str.startswith(value)
    else:
        r = s.str.endswith(value)
    return r.fillna(False).astype(bool)
def mask(d, flt):
    ops = {"==": "__eq__", "!=": "__ne__", "<": "__lt__", "<=": "__le__", ">": "__gt__", ">=": "__ge__"}
    out = None
    for alternative in flt:
        m = None
        for cond in alternative:
            # NaN fails every comparison but != here too.
            if cond["op"] in ("contains", "startswith", "endswith"):
                leaf = text_test(d[cond["column"]], cond["op"], cond["value"])
                m = leaf if m is None else m & leaf
                continue
            leaf = getattr(d[cond["column"]], ops[cond["op"]])(cond["value"])
            m = leaf if m is None else m & leaf
        out = m if out is None else out | m
    return out
for ds in plan["datasets"]:
    name, path, fmt = ds["name"], ds["path"], ds["format"]
    if fmt == "parquet":
        try:
            import pyarrow  # noqa: F401  pandas reads Parquet through it
        except ImportError:
            print("SKIP", json.dumps({"dataset": name, "step": "load", "reason": "pandas needs pyarrow for Parquet"}), flush=True)
            continue
        load = lambda: pd.read_parquet(path)
    elif fmt == "jsonl":
        load = lambda: pd.read_json(path, lines=True)
    else:
        load = lambda: pd.read_csv(path, parse_dates=ds.get("dates") or False)
    df = step(name, "load", load, frame_check)
    if df is None:
        continue
    if ds["filter"]:
        step(name, "filter", lambda: df[mask(df, ds["filter"])], frame_check)
    if ds["sort"]:
        step(name, "sort", lambda: df.sort_values([k["column"] for k in ds["sort"]],
                                                  ascending=[not k["descending"] for k in ds["sort"]], na_position="last"),
             lambda d: sort_check(d, ds["sort"]))
    if ds["group"]:
        named = {a["column"] + "_" + a["method"]: (a["column"], a["method"]) for a in ds["aggs"]}
        step(name, "group", lambda: df.groupby(ds["group"], dropna=False, sort=True).agg(**named).reset_index(),
             lambda d: group_check(d, ds["aggs"]))
    rights = {}
    for x in ds.get("extra", []):
        if x.get("only") and x["only"] != "pandas":
            continue
        if x["kind"] == "filter":
            step(name, x["name"], lambda: df[mask(df, x["filter"])], frame_check)
        elif x["kind"] == "sort":
            step(name, x["name"], lambda: df.sort_values([k["column"] for k in x["sort"]],
                                                       ascending=[not k["descending"] for k in x["sort"]], na_position="last", kind="stable"),
                 lambda d: sort_check(d, x["sort"]))
        elif x["kind"] == "join":
            if x["right"] not in rights:
                rights[x["right"]] = pd.read_csv(x["right"])
            right = rights[x["right"]]
            lk, rk = x["left_key"], x["right_key"]
            on = {"on": lk} if lk == rk else {"left_on": lk, "right_on": rk}
            if x["how"] == "left":
                run = lambda: df.merge(right, how="left", **on)
            else:
                # A left merge keeps the left rows' order; the rows without a match then go.
                def run():
                    m = df.merge(right.assign(__matched=True), how="left", **on)
                    return m[m["__matched"].notna()].drop(columns="__matched")
            step(name, x["name"], run, lambda d: join_check(d, x))
        elif x["kind"] == "recipe":
            f, srt = x["formula"], x["sort"]
            named = {a["column"] + "_" + a["method"]: (a["column"], a["method"]) for a in x["aggs"]}
            def run():
                d = df[mask(df, x["filter"])]
                d = d.assign(**{f["name"]: d[f["a"]] * d[f["b"]]})
                g = d.groupby(x["group"], dropna=False, sort=True).agg(**named).reset_index()
                return g.sort_values(srt["column"], ascending=not srt["descending"], na_position="last", kind="stable")
            def check(d):
                c = group_check(d, x["aggs"])
                c.update({k: v for k, v in sort_check(d.reset_index(drop=True), [srt]).items() if k != "rows"})
                return c
            step(name, x["name"], run, check)
    del df
)PY";

// Gets the folder of the npm packages and the path of the plan as its two arguments; main writes
// the text to a file for node to run. Like the pandas script it takes the plan's values as data
// and prints the same STEP and SKIP lines with the same check keys. A key renamed in one tool's
// check has to be renamed in the other three, or each step is reported as different.
const char *const POLARS_SCRIPT = R"JS(
const [modules, planPath] = process.argv.slice(2);
const pl = require(modules + "/node_modules/nodejs-polars");
const fs = require("fs");
const plan = JSON.parse(fs.readFileSync(planPath, "utf8"));
const status = (key) => { const m = fs.readFileSync("/proc/self/status", "utf8").match(new RegExp(key + ":\\s+(\\d+)")); return m ? Number(m[1]) : -1; };
const reset = () => { try { fs.writeFileSync("/proc/self/clear_refs", "5"); } catch (e) {} };
const NUMERIC = new Set(["Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64", "Float32", "Float64"]);
const isNumeric = (s) => NUMERIC.has(s.dtype.variant);
const isText = (s) => s.dtype.variant === "String" || s.dtype.variant === "Utf8";
function step(ds, name, fn, check) {
  reset();
  const t = process.hrtime.bigint();
  let r;
  try {
    r = fn();
  } catch (e) {
    console.log("SKIP " + JSON.stringify({dataset: ds, step: name, reason: String(e && e.message || e).split("\n")[0].slice(0, 300)}));
    return null;
  }
  const secs = Number(process.hrtime.bigint() - t) / 1e9;
  console.log("STEP " + JSON.stringify({dataset: ds, step: name, secs, peak_kb: status("VmHWM"), thp: status("THP_enabled"), check: check(r)}));
  return r;
}
function frameCheck(d) {
  const c = {rows: d.height};
  for (const s of d.getColumns()) {
    if (!isNumeric(s)) continue;
    c["sum:" + s.name] = Number(s.sum() ?? 0);
    c["nulls:" + s.name] = s.nullCount();
  }
  return c;
}
const codes = new Map();
function codePoints(v) {
  let sum = codes.get(v);
  if (sum === undefined) {
    sum = 0;
    for (const ch of v) sum += ch.codePointAt(0);
    codes.set(v, sum);
  }
  return sum;
}
function sortCheck(d, keys) {
  const c = {rows: d.height};
  for (const k of keys) {
    const s = d.getColumn(k.column);
    const numeric = isNumeric(s);
    if (!numeric && !isText(s)) continue;
    const values = s.toArray();
    let pos = 0, nulls = 0;
    for (let i = 0; i < values.length; ++i) {
      const v = values[i];
      if (v === null || v === undefined) { ++nulls; continue; }
      pos += (i % 7) * (numeric ? Number(v) : codePoints(v));
    }
    c["pos:" + k.column] = pos;
    c["nulls:" + k.column] = nulls;
  }
  return c;
}
function groupCheck(d, aggs) {
  const c = {groups: d.height};
  for (const a of aggs) {
    const s = d.getColumn(a.column + "_" + a.method);
    if (isNumeric(s)) c[a.column + "_" + a.method] = Number(s.sum() ?? 0);
  }
  return c;
}
const OPS = {"==": "eq", "!=": "neq", "<": "lt", "<=": "ltEq", ">": "gt", ">=": "gtEq"};
// The text tests in polars' own form: a literal search, not a pattern.
const TEXT_TESTS = {
  contains: (s, v) => s.contains(v, true),
  startswith: (s, v) => s.startsWith(v),
  endswith: (s, v) => s.endsWith(v),
};
function joinCheck(d, x) {
  const c = {rows: d.height};
  for (const kind of ["sums", "order"]) {
    for (const name of x[kind]) {
      if (!d.columns.includes(name)) continue;
      const s = d.getColumn(name);
      if (!isNumeric(s)) continue;
      const values = s.toArray();
      let sum = 0, nulls = 0;
      for (let i = 0; i < values.length; ++i) {
        const v = values[i];
        if (v === null || v === undefined || Number.isNaN(v)) { ++nulls; continue; }
        sum += kind === "order" ? (i % 7) * Number(v) : Number(v);
      }
      c[(kind === "order" ? "pos:" : "sum:") + name] = sum;
      c["nulls:" + name] = nulls;
    }
  }
  return c;
}
function condition(flt) {
  let out = null;
  for (const alternative of flt) {
    let all = null;
    for (const c of alternative) {
      // Two-valued: a missing value fails every comparison but !=. A filter drops the rows whose
      // condition is missing, and a missing leaf under AND and OR leaves the whole missing only
      // where false in its place would make it false: only != needs its missing values filled.
      const test = TEXT_TESTS[c.op] ? TEXT_TESTS[c.op](pl.col(c.column).str, c.value)
                                    : pl.col(c.column)[OPS[c.op]](pl.lit(c.value));
      const leaf = c.op === "!=" ? test.fillNull(true) : test;
      all = all === null ? leaf : all.and(leaf);
    }
    out = out === null ? all : out.or(all);
  }
  return out;
}
for (const ds of plan.datasets) {
  const load = ds.format === "parquet" ? () => pl.readParquet(ds.path)
             : ds.format === "jsonl" ? () => pl.scanJson(ds.path).collectSync()
             : () => pl.readCSV(ds.path, {tryParseDates: true});
  let df = step(ds.name, "load", load, frameCheck);
  if (df === null) continue;
  if (ds.filter.length) step(ds.name, "filter", () => df.filter(condition(ds.filter)), frameCheck);
  if (ds.sort.length)
    step(ds.name, "sort", () => df.sort(ds.sort.map((k) => k.column), ds.sort.map((k) => k.descending), true),
         (d) => sortCheck(d, ds.sort));
  if (ds.group.length) {
    const aggs = ds.aggs.map((a) => pl.col(a.column)[a.method]().alias(a.column + "_" + a.method));
    step(ds.name, "group", () => df.groupBy(ds.group).agg(...aggs).sort(ds.group), (d) => groupCheck(d, ds.aggs));
  }
  const rights = new Map();
  for (const x of ds.extra || []) {
    if (x.only && x.only !== "polars") continue;
    if (x.kind === "filter") {
      step(ds.name, x.name, () => df.filter(condition(x.filter)), frameCheck);
    } else if (x.kind === "sort") {
      step(ds.name, x.name, () => df.sort(x.sort.map((k) => k.column), x.sort.map((k) => k.descending), true),
           (d) => sortCheck(d, x.sort));
    } else if (x.kind === "join") {
      if (!rights.has(x.right)) rights.set(x.right, pl.readCSV(x.right));
      const right = rights.get(x.right);
      const on = x.left_key === x.right_key ? {on: x.left_key} : {leftOn: x.left_key, rightOn: x.right_key};
      // The order the check tests: the left rows', each one's matches in the right rows' order.
      step(ds.name, x.name, () => df.join(right, {...on, how: x.how, maintainOrder: "left_right"}), (d) => joinCheck(d, x));
    } else if (x.kind === "recipe") {
      const aggs = x.aggs.map((a) => pl.col(a.column)[a.method]().alias(a.column + "_" + a.method));
      step(ds.name, x.name,
           () => df.filter(condition(x.filter)).withColumn(pl.col(x.formula.a).mul(pl.col(x.formula.b)).alias(x.formula.name))
                   .groupBy(x.group).agg(...aggs).sort(x.sort.column, x.sort.descending, true),
           (d) => { const c = groupCheck(d, x.aggs); const o = sortCheck(d, [x.sort]); delete o.rows; return Object.assign(c, o); });
    }
  }
  df = null;
}
)JS";

// ---------------------------------------------------------------------------------------------
// The report

struct StepResult
{
    // The fields stand in the order in which parse_steps fills them by position, so a new one goes
    // to the end or has to be added there in its place.
    double secs = 0;
    qint64 peak_kb = 0;
    // Whether the process reported huge pages as enabled; -1 when its line did not say. In a run
    // with huge pages off, a value above 0 means that the setting did not reach the process, and
    // the report names the tool.
    int thp = -1;
    QJsonObject check;
    double sys_ms = -1; // the engine's kernel time in the step, and its page faults
    double faults = -1;
};
// dataset -> step -> result of one run of one tool.
using RunResult = std::map<QString, std::map<QString, StepResult>>;

RunResult parse_steps(const QString &out, const QString &tool, QStringList *notes)
{
    // Lines that start with neither word are ignored, so warnings that a library prints among them
    // do no harm.
    RunResult r;
    for (const QString &line : out.split(QLatin1Char('\n'))) {
        const bool step = line.startsWith(QLatin1String("STEP "));
        if (!step && !line.startsWith(QLatin1String("SKIP ")))
            continue;
        // Both words are four letters and a blank long, so the JSON begins at the fifth character
        // in either case.
        const QJsonObject o = QJsonDocument::fromJson(line.mid(5).toUtf8()).object();
        const QString where = o[QLatin1String("dataset")].toString() + QLatin1Char(' ') + o[QLatin1String("step")].toString();
        if (!step) {
            const QString note = QStringLiteral("%1 skipped %2: %3").arg(tool, where, o[QLatin1String("reason")].toString());
            // The same step is usually skipped in each run for the same reason, and the list is
            // shared by the runs, so a note is added only once.
            if (!notes->contains(note))
                notes->append(note);
            continue;
        }
        // Filed by dataset and step name, which makes a step's name unique within its dataset a
        // condition: a second line with the same name would replace the first. Fields that a tool
        // does not send become -1.
        r[o[QLatin1String("dataset")].toString()][o[QLatin1String("step")].toString()] =
            {o[QLatin1String("secs")].toDouble(), qint64(o[QLatin1String("peak_kb")].toDouble()), o[QLatin1String("thp")].toInt(-1),
             o[QLatin1String("check")].toObject(), o[QLatin1String("sys_ms")].toDouble(-1), o[QLatin1String("faults")].toDouble(-1)};
    }
    return r;
}

// Equal checks: the same keys, counts exactly, sums to 1e-9 of their size (tools add in
// different orders).
bool same_check(const QJsonObject &a, const QJsonObject &b)
{
    // keys() comes sorted, so the order in which a tool wrote its entries plays no part. A key
    // that only one side has makes the checks differ, before a number is compared.
    if (a.keys() != b.keys())
        return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
        const double x = it.value().toDouble(), y = b.value(it.key()).toDouble();
        // The allowed gap grows with the larger value: two sums near 5e9 may be 5 apart, and
        // values below 1 get a fixed 1e-9. A row count of 5,000,000 is allowed 0.005, so one row
        // too many is still seen.
        if (std::abs(x - y) > 1e-9 * std::max({std::abs(x), std::abs(y), 1.0}))
            return false;
    }
    return true;
}

QString check_text(const QJsonObject &c)
{
    // Fifteen digits are enough to show a difference that the tolerance of 1e-9 has found.
    QStringList parts;
    for (auto it = c.begin(); it != c.end(); ++it)
        parts << it.key() + QLatin1Char('=') + QString::number(it.value().toDouble(), 'g', 15);
    return parts.join(QLatin1Char(','));
}

double median(std::vector<double> v)
{
    // Sorts its own copy of the times. With an even number of runs it takes the upper of the two
    // in the middle: 1, 2, 3, 4 give 3. A single run is its own median.
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Dataset
{
    // Used as the first half of the "dataset step" keys in the report, so it has to be unique;
    // main numbers repeated file names. The fields are also filled by position in main, which ties
    // their order to those initialisers.
    QString name;
    QString path;
    QString format;
    // This and the next three hold the steps as they are typed on the command line. They are
    // parsed only in dataset_plan, so the generated data goes through the same parser as a user's
    // steps.
    QString filter;
    QString sort;
    QString group;
    QStringList aggs;
    // Columns that pandas is told to read as dates. The other tools find dates in a CSV by
    // themselves and do not look at this.
    QStringList dates;
    QString formula; // NAME=A*B: a recipe of the filter, this formula, the group-by and a sort
    bool generated = false; // by this program, not a file given
    // Further steps, each run on its own (see main).
    QJsonArray extra = {};
};

// The plan entry of a dataset; false with `error` set when its steps do not parse.
bool dataset_plan(const Dataset &d, QJsonObject *out, QString *error)
{
    // Turns the typed steps into the JSON that every tool reads. Each error is found here, before
    // a tool is started, so the tools can take the plan's shape for granted.
    QJsonArray filter;
    if (!d.filter.trimmed().isEmpty()) {
        filter = parse_filter(d.filter, error);
        // parse_filter returns an empty array only on an error, and has then set the message. A
        // filter that was not given never gets here, so it stays an empty array that the tools
        // take as "no such step".
        if (filter.isEmpty())
            return false;
    }
    QJsonArray aggs;
    for (const QString &a : d.aggs) {
        if (!parse_summaries(a, &aggs, error))
            return false;
    }
    QJsonArray group;
    for (const QString &k : d.group.split(QLatin1Char(','), Qt::SkipEmptyParts))
        group.append(k.trimmed());
    // Both empty is fine and means no group-by; one without the other leaves the step without its
    // keys or its summaries.
    if (group.isEmpty() != aggs.isEmpty()) {
        *error = QStringLiteral("--group and --agg go together");
        return false;
    }
    QJsonArray extra = d.extra;
    if (!d.formula.isEmpty()) {
        // "total=qty*price" splits into total and qty*price, and then into qty and price. value(1)
        // gives an empty text when there is no "=", so the second split is harmless and the test
        // below can report the mistake.
        const QStringList parts = d.formula.split(QLatin1Char('='));
        const QStringList factors = parts.value(1).split(QLatin1Char('*'));
        // The counts are tested first, so the elements are looked at only when they exist. They
        // also refuse a second "=" or "*", which means that neither character can be part of a
        // name here.
        if (parts.size() != 2 || factors.size() != 2 || parts[0].trimmed().isEmpty() || factors[0].trimmed().isEmpty()
            || factors[1].trimmed().isEmpty()) {
            *error = QStringLiteral("--formula %1: NAME=A*B expected").arg(d.formula);
            return false;
        }
        // The recipe is made of the file's own filter and group-by, so the formula cannot stand
        // without them. An empty `aggs` needs no test, as it goes with an empty `group`.
        if (filter.isEmpty() || group.isEmpty()) {
            *error = QStringLiteral("--formula needs --filter, --group and --agg");
            return false;
        }
        const QString name = parts[0].trimmed();
        // The formula's sum is placed first among the summaries because the recipe sorts by it;
        // the others follow as they were given.
        QJsonArray recipe_aggs{QJsonObject{{QStringLiteral("column"), name}, {QStringLiteral("method"), QStringLiteral("sum")}}};
        for (const QJsonValue &a : aggs)
            recipe_aggs.append(a);
        // The sort names a column that the group-by makes: for a formula called total it is
        // total_sum. The name joins column and method in the same way as the tools name their
        // summaries, and has to follow if that naming changes.
        extra.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("recipe")},
                                 {QStringLiteral("kind"), QStringLiteral("recipe")},
                                 {QStringLiteral("fresh"), true},
                                 {QStringLiteral("filter"), filter},
                                 {QStringLiteral("formula"), QJsonObject{{QStringLiteral("name"), name},
                                                                         {QStringLiteral("a"), factors[0].trimmed()},
                                                                         {QStringLiteral("b"), factors[1].trimmed()}}},
                                 {QStringLiteral("group"), group},
                                 {QStringLiteral("aggs"), recipe_aggs},
                                 {QStringLiteral("sort"), QJsonObject{{QStringLiteral("column"), name + QStringLiteral("_sum")},
                                                                      {QStringLiteral("descending"), true}}}});
    }
    *out = QJsonObject{{QStringLiteral("name"), d.name},     {QStringLiteral("path"), d.path},
                       {QStringLiteral("format"), d.format}, {QStringLiteral("filter"), filter},
                       {QStringLiteral("sort"), parse_sort(d.sort)}, {QStringLiteral("group"), group},
                       {QStringLiteral("aggs"), aggs},       {QStringLiteral("dates"), QJsonArray::fromStringList(d.dates)},
                       {QStringLiteral("extra"), extra},      {QStringLiteral("generated"), d.generated}};
    // Reached only when each part was parsed, so `out` is left untouched on a failure.
    return true;
}

// A step with a goal: the engine's time over that of the tool it is measured against,
// "fastest" the fastest peer, "unordered" DuckDB's join that does not keep the order.
struct Goal
{
    // The same text as the keys that main uses for the fastest times, a dataset's name, a blank
    // and the step's name.
    QString step; // "dataset step"
    QString against;
    // The largest ratio that still counts as met. 1.0 means no slower than the reference, 1.5 up
    // to half as long again.
    double goal;
};

// The goals of the datasets planned: the generated data's joins, text filters, long text sort,
// recipe and loads, and each file's group-by and recipe.
std::vector<Goal> plan_goals(const QJsonArray &datasets)
{
    // The goals are derived from the plan and not from the results, so a step that gave no peer
    // time still has its line in the report, with a dash for the missing ratio.
    std::vector<Goal> goals;
    const QString fastest = QStringLiteral("fastest");
    for (const QJsonValue &dv : datasets) {
        const QString ds = dv[QLatin1String("name")].toString();
        const bool generated = dv[QLatin1String("generated")].toBool();
        if (generated && (ds == QLatin1String("orders") || ds == QLatin1String("texts")))
            goals.push_back({ds + QStringLiteral(" load"), fastest, 1.0});
        // For files given by the user the group-by is measured against a goal, for the generated
        // data it is not; a dataset without a group-by gets no such line.
        if (!generated && !dv[QLatin1String("group")].toArray().isEmpty())
            goals.push_back({ds + QStringLiteral(" group"), fastest, 1.0});
        for (const QJsonValue &x : dv[QLatin1String("extra")].toArray()) {
            const QString kind = x[QLatin1String("kind")].toString();
            const QString step = ds + QLatin1Char(' ') + x[QLatin1String("name")].toString();
            // An unordered join is a yardstick for the ordered one and is not run by the engine,
            // so it has no goal of its own.
            if (x[QLatin1String("unordered")].toBool())
                continue;
            goals.push_back({step, fastest, 1.0});
            // An ordered join has two goals: to be no slower than the fastest peer, and to take at
            // most 1.5 times what DuckDB needs when it does not have to keep the order.
            if (kind == QLatin1String("join"))
                goals.push_back({step, QStringLiteral("unordered"), 1.5});
        }
    }
    return goals;
}

// `fastest` goes from the page mode, where true means huge pages off, to "dataset step", to the
// tool and its best seconds. Each page mode gets a table of its own with the same goals.
void print_goals(const std::map<bool, std::map<QString, std::map<QString, double>>> &fastest, const QList<bool> &page_modes,
                 const std::vector<Goal> &goals, int cores, int runs)
{
    for (const bool off : page_modes) {
        const auto mode = fastest.find(off);
        if (mode == fastest.end())
            continue;
        std::printf("\nGoals at %d cores%s: engine ÷ reference, fastest of %d runs\n", cores, off ? ", huge pages off" : "", runs);
        for (const Goal &g : goals) {
            const auto row = mode->second.find(g.step);
            // A step that the engine did not finish has no ratio and is left out here; main
            // reports it by its exit status.
            if (row == mode->second.end() || !row->second.count(QStringLiteral("engine")))
                continue;
            const double engine = row->second.at(QStringLiteral("engine"));
            QString against;
            double reference = 0;
            if (g.against == QLatin1String("fastest")) {
                // Goes through the tools that have a time for the step and keeps the smallest; 0
                // means that none was found yet.
                for (const auto &[tool, secs] : row->second) {
                    if (tool != QLatin1String("engine") && (reference == 0 || secs < reference)) {
                        reference = secs;
                        against = tool;
                    }
                }
            } else if (g.against == QLatin1String("unordered")) {
                // Finds the yardstick by adding " unordered" to the step's name, so main has to
                // name these joins in exactly that way.
                const auto plain = mode->second.find(g.step + QStringLiteral(" unordered"));
                if (plain != mode->second.end() && plain->second.count(QStringLiteral("duckdb"))) {
                    reference = plain->second.at(QStringLiteral("duckdb"));
                    against = QStringLiteral("duckdb unordered");
                }
            }
            // No peer finished the step, or the unordered join is missing. The line is still
            // printed, so the goal is not lost silently.
            if (reference <= 0) {
                std::printf("  %-30s %-18s -\n", qPrintable(g.step), qPrintable(g.against));
                continue;
            }
            // An engine time of 0.30 s against 0.25 s gives 1.20 and misses a goal of 1.0; against
            // 0.22 s for the unordered join it gives 1.36 and meets 1.5.
            const double ratio = engine / reference;
            std::printf("  %-30s %-18s %6.2f  goal %.1f  %s\n", qPrintable(g.step), qPrintable(against), ratio, g.goal,
                        ratio <= g.goal ? "met" : "not met");
        }
    }
    std::fflush(stdout);
}

// Prints the message and returns the status for main to end with. 2 stands for bad arguments,
// while 1 is used when results differ or the engine left out a step.
int usage(const QString &error)
{
    std::fprintf(stderr, "zlv_bench_engine: %s\n", qPrintable(error));
    return 2;
}

// What a first write to a page costs here, in milliseconds per GB written on one thread: to
// pages in huge pages freed just now, to such pages freed `idle_secs` ago, and in 4 KB pages.
// Some virtual machines hand the memory their processes free back to their host within a
// second or two, and the first write to it then waits for the host: the second figure far above
// the first says so, and that a process's steps run at one of two speeds by what it finds.
struct FirstWrites
{
    // Milliseconds per GB. They stay 0 where nothing is measured: on systems other than Linux, and
    // when the memory could not be reserved.
    double fresh_huge = 0, idle_huge = 0, small = 0;
};

FirstWrites measure_first_writes(double idle_secs)
{
    FirstWrites out;
#ifdef Q_OS_LINUX
    // 128 MB are written in each pass. The mapping is one huge page larger than that, so an
    // aligned stretch of the full size always fits in it.
    constexpr size_t HUGE_PAGE_BYTES = size_t(2) << 20, BYTES = size_t(128) << 20;
    const auto write_all = [&](bool huge) {
        char *reserved = static_cast<char *>(mmap(nullptr, BYTES + HUGE_PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (reserved == MAP_FAILED)
            return 0.0;
        // Rounds the address up to the next multiple of 2 MB, as the kernel can use a huge page
        // only for an aligned stretch: an address 3 MB past such a base moves to 4 MB. It moves by
        // less than 2 MB, which is the room reserved for it.
        char *p = reinterpret_cast<char *>((reinterpret_cast<quintptr>(reserved) + HUGE_PAGE_BYTES - 1) & ~quintptr(HUGE_PAGE_BYTES - 1));
        // Has to be said before the first write, because the page's size is settled when the write
        // makes the kernel supply it.
        madvise(p, BYTES, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
        QElapsedTimer timer;
        timer.start();
        // One byte in every 4 KB is enough to make the kernel supply each page. With huge pages
        // the first of 512 such writes brings in the whole 2 MB and the others find it there.
        for (size_t at = 0; at < BYTES; at += 4096)
            p[at] = 1;
        // 128 MB are 0.134 of a GB of 1e9 bytes, so 13.4 ms are reported as 100 ms per GB.
        const double ms_per_gb = double(timer.nsecsElapsed()) / 1e6 / (double(BYTES) / 1e9);
        // Gives back the mapping by its original address and length, not by the aligned one.
        // Freeing it here is also what the next pass needs: it measures pages that were given back
        // just before.
        munmap(reserved, BYTES + HUGE_PAGE_BYTES);
        return ms_per_gb;
    };
    write_all(true); // takes whatever the kernel has; the next write reuses what it just freed
    out.fresh_huge = write_all(true);
    // Leaves the memory freed by the last pass idle, so the host has time to take it back before
    // it is written to again.
    QThread::msleep(static_cast<unsigned long>(idle_secs * 1000));
    out.idle_huge = write_all(true);
    // The small pages come last, so that they do not come between the two passes in huge pages
    // that are compared.
    out.small = write_all(false);
#else
    Q_UNUSED(idle_secs)
#endif
    return out;
}

} // namespace

// Runs in two roles. Started by a user it makes the data, writes one plan, starts a process for
// each tool and run, and compares what they print; started with --tool it is one of those
// processes. It ends with 0 when the results agree and the engine finished its steps, 1 when not,
// and 2 for bad arguments.
int main(int argc, char **argv)
{
    qint64 rows = 1000000, wide_rows = 500000;
    std::optional<qint64> text_rows; // as many as the orders unless given
    // Set by each of the three options for row counts. It makes the generated data appear beside
    // files given; without files that data is made in either case.
    bool rows_given = false;
    int cores = 2, runs = 1, fresh = 0;
    double pause = 0;
    bool keep = false, no_huge_pages = false;
    QString peers;
    // Collects the steps apart from the files and is copied into each file's entry after the loop,
    // so the options may come in any order and hold for each file.
    Dataset steps; // the steps for the files given
    QList<Dataset> files;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        const bool has_value = i + 1 < argc;
        // Moves the loop's index on to the value it returns, so it may be called only once for an
        // option and only after has_value was tested.
        auto value = [&] { return QString::fromLocal8Bit(argv[++i]); };
        // Handled as soon as it is seen and left by a return, so a tool's process never comes to
        // the pinning and the generating below. It has the pinning from the process that started
        // it.
        if (a == "--tool" && i + 2 < argc) {
            // This program's own processes: one tool's run over a plan.
            const QString tool = QString::fromLocal8Bit(argv[i + 1]);
            QFile f(QString::fromLocal8Bit(argv[i + 2]));
            if (!f.open(QIODevice::ReadOnly))
                return usage(QStringLiteral("cannot read the plan %1").arg(f.fileName()));
            const QJsonObject plan = QJsonDocument::fromJson(f.readAll()).object();
            // DuckDB returns before the allocator is set up, since that setting mirrors the client
            // and belongs to the engine alone.
            if (tool == QLatin1String("duckdb"))
                return run_duckdb(plan);
            // The C library's allocator as the client sets it up.
            OSHelper::keep_freed_buffers();
            QCoreApplication app(argc, argv);
            return run_engine(plan);
        }
        if (a == "--duckdb-sql") {
            QStringList statements;
            // Takes the rest of the command line as statements, so options behind --duckdb-sql are
            // not read as options.
            while (++i < argc)
                statements << QString::fromLocal8Bit(argv[i]);
            return run_duckdb_sql(statements);
        }
        if (a == "--rows" && has_value) {
            rows = value().toLongLong();
            rows_given = true;
        } else if (a == "--text-rows" && has_value) {
            text_rows = value().toLongLong();
            rows_given = true;
        } else if (a == "--wide-rows" && has_value) {
            wide_rows = value().toLongLong();
            rows_given = true;
        } else if (a == "--cores" && has_value) {
            // At least one core; a text that is no number reads as 0 and becomes 1 too. The same
            // holds for --runs and --fresh.
            cores = std::max(1, value().toInt());
        } else if (a == "--runs" && has_value) {
            runs = std::max(1, value().toInt());
        } else if (a == "--fresh" && has_value) {
            // 0, the default, means that the option was not given and turns off the first-write
            // measurement and the table of spreads. That is why a value given here is raised to 1
            // at least.
            fresh = std::max(1, value().toInt());
        } else if (a == "--pause" && has_value) {
            // Kept within 0 to 60 seconds, as the pause is made before each process and adds up
            // over tools and runs.
            pause = std::clamp(value().toDouble(), 0.0, 60.0);
        } else if (a == "--peers" && has_value) {
            peers = value();
        } else if (a == "--keep") {
            keep = true;
        } else if (a == "--no-huge-pages") {
            no_huge_pages = true;
        } else if ((a == "--csv" || a == "--parquet" || a == "--jsonl") && has_value) {
            Dataset d;
            d.path = QFileInfo(value()).absoluteFilePath();
            // The option without its dashes is the format: "--parquet" gives "parquet", the word
            // that the tools compare with.
            d.format = QString::fromLatin1(a.mid(2));
            if (!QFileInfo(d.path).isFile())
                return usage(QStringLiteral("%1: no such file").arg(d.path));
            // Blanks are replaced because the report's lines separate the dataset from the step by
            // a blank.
            d.name = QFileInfo(d.path).fileName().replace(QLatin1Char(' '), QLatin1Char('_'));
            files << d;
        } else if (a == "--filter" && has_value) {
            steps.filter = value();
        } else if (a == "--sort" && has_value) {
            steps.sort = value();
        } else if (a == "--group" && has_value) {
            steps.group = value();
        } else if (a == "--agg" && has_value) {
            steps.aggs << value();
        } else if (a == "--formula" && has_value) {
            steps.formula = value();
        }
        // Other arguments belong to the other benchmarks scripts/bench.sh runs.
    }

    // Comes before the application object and before the first process is started, so the threads
    // and processes that follow inherit the cores.
    bench::pin_to_cores(cores);
    QCoreApplication app(argc, argv);
    const QString self = QCoreApplication::applicationFilePath();
    if (peers.isEmpty())
        peers = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("peers"));

    // Holds the generated files, the plan and the polars script. The tools read from it, so it has
    // to live until the last run is over; it is then deleted unless --keep was given.
    QTemporaryDir dir;
    dir.setAutoRemove(!keep);
    QList<Dataset> datasets;
    if (files.isEmpty() || rows_given) {
        const QString orders = dir.filePath(QStringLiteral("orders.csv"));
        const QString wide = dir.filePath(QStringLiteral("wide.csv"));
        const QString customers = dir.filePath(QStringLiteral("customers.csv"));
        const QString payments = dir.filePath(QStringLiteral("payments.csv"));
        const QString texts = dir.filePath(QStringLiteral("texts.csv"));
        // The right sides of the joins scale with the orders: 5,000,000 orders meet 200,000
        // customers and 2,000,000 payments.
        const int customer_count = int(std::max<qint64>(1, rows / 25));
        // Two payments for five orders: 1,000,000 orders get 400,000 payments and, by the line
        // above, 40,000 customers. The customers are at least one, so the count passed to the
        // generator is never zero.
        const qint64 payment_count = rows * 2 / 5;
        const qint64 texts_rows = text_rows.value_or(rows);
        std::printf("Generating %lld orders (%d customers, %lld payments), %lld rows of texts and %lld rows of the wide CSV ...\n",
                    static_cast<long long>(rows), customer_count, static_cast<long long>(payment_count),
                    static_cast<long long>(texts_rows), static_cast<long long>(wide_rows));
        std::fflush(stdout);
        // --rows 0 leaves out the orders together with their joins and the recipe. The texts then
        // have no rows either, unless --text-rows gives them some.
        if (rows > 0) {
            // The same count of customers goes into the orders and into their own file, and the
            // payments get the number of orders, so the two sides of each join are made to the
            // same scale.
            bench::generate_orders_csv(orders, rows, customer_count);
            bench::generate_customers_csv(customers, customer_count);
            bench::generate_payments_csv(payments, payment_count, rows);
            Dataset d{QStringLiteral("orders"), orders, QStringLiteral("csv"), QStringLiteral("price > 50 AND paid = true"),
                      QStringLiteral("price,id"), QStringLiteral("category"),
                      {QStringLiteral("id:count"), QStringLiteral("qty:sum"), QStringLiteral("price:mean"), QStringLiteral("order_date:max")},
                      {QStringLiteral("order_date")}};
            d.generated = true;
            // Appends one join to the dataset `d`, which it changes by reference; the dataset is
            // copied into the list only after the last of them.
            const auto join = [&](const char *step, const QString &right, const char *left_key, const char *right_key, const char *how,
                                  const char *right_number, bool unordered = false) {
                // "sums" are added up plainly, "order" by position. The left table's id stands in
                // both: its plain sum shows that the same rows were found, the positional one that
                // they come in the same order.
                QJsonObject x{{QStringLiteral("name"), QLatin1String(step)},
                              {QStringLiteral("kind"), QStringLiteral("join")},
                              {QStringLiteral("right"), right},
                              {QStringLiteral("left_key"), QLatin1String(left_key)},
                              {QStringLiteral("right_key"), QLatin1String(right_key)},
                              {QStringLiteral("how"), QLatin1String(how)},
                              {QStringLiteral("sums"), QJsonArray{QStringLiteral("id"), QStringLiteral("price"), QLatin1String(right_number)}},
                              {QStringLiteral("order"), QJsonArray{QStringLiteral("id"), QLatin1String(right_number)}},
                              {QStringLiteral("fresh"), true}};
                if (unordered) {
                    // Its rows come in any order: only their sums are checked.
                    x.insert(QStringLiteral("unordered"), true);
                    // Restricts the join to DuckDB, and the report then does not count the
                    // engine's empty column as a step left out.
                    x.insert(QStringLiteral("only"), QStringLiteral("duckdb"));
                    x.insert(QStringLiteral("order"), QJsonArray());
                }
                d.extra.append(x);
            };
            // Makes eight joins: text and number keys, each inner and left, first in order for all
            // the tools and then unordered for DuckDB. The unordered ones have the same names with
            // " unordered" at the end, by which print_goals finds them.
            for (const bool unordered : {false, true}) {
                const QString tail = unordered ? QStringLiteral(" unordered") : QString();
                for (const char *how : {"inner", "left"}) {
                    // Both sides call this key customer, so it is shown once in the result; the
                    // number join has id on the left and order_id on the right. The name's bytes
                    // live only until the call ends, which is enough because the join copies them
                    // into its entry.
                    join(qPrintable(QStringLiteral("join text %1%2").arg(QLatin1String(how), tail)), customers, "customer", "customer", how,
                         "credit", unordered);
                    join(qPrintable(QStringLiteral("join number %1%2").arg(QLatin1String(how), tail)), payments, "id", "order_id", how,
                         "amount", unordered);
                }
            }
            QString error;
            // The same recipe as --formula total=qty*price would give with this filter, except
            // that it counts the ids as its second summary. On a row with qty 3 and price 60 the
            // formula gives 180, and the groups are sorted by the sum of those.
            d.extra.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("recipe")},
                                       {QStringLiteral("kind"), QStringLiteral("recipe")},
                                       {QStringLiteral("fresh"), true},
                                       {QStringLiteral("filter"), parse_filter(QStringLiteral("price > 50 AND paid = true"), &error)},
                                       {QStringLiteral("formula"), QJsonObject{{QStringLiteral("name"), QStringLiteral("total")},
                                                                               {QStringLiteral("a"), QStringLiteral("qty")},
                                                                               {QStringLiteral("b"), QStringLiteral("price")}}},
                                       {QStringLiteral("group"), QJsonArray{QStringLiteral("category")}},
                                       {QStringLiteral("aggs"), QJsonArray{QJsonObject{{QStringLiteral("column"), QStringLiteral("total")},
                                                                                       {QStringLiteral("method"), QStringLiteral("sum")}},
                                                                           QJsonObject{{QStringLiteral("column"), QStringLiteral("id")},
                                                                                       {QStringLiteral("method"), QStringLiteral("count")}}}},
                                       {QStringLiteral("sort"), QJsonObject{{QStringLiteral("column"), QStringLiteral("total_sum")},
                                                                            {QStringLiteral("descending"), true}}}});
            datasets << d;
        }
        if (texts_rows > 0) {
            bench::generate_texts_csv(texts, texts_rows);
            QString error;
            Dataset t{QStringLiteral("texts"), texts, QStringLiteral("csv")};
            t.generated = true;
            // Each pair is a name for the report and a filter in the command line's syntax, so the
            // text tests go through the same parser as a user's.
            const std::pair<const char *, const char *> text_filters[] = {
                {"contains few", "kind contains 'er'"},        {"contains all", "code contains 'abc'"},
                {"startswith few", "kind startswith 'el'"},    {"startswith all", "code startswith 'K00'"},
            };
            for (const auto &[step, filter] : text_filters)
                t.extra.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("filter %1").arg(QLatin1String(step))},
                                           {QStringLiteral("kind"), QStringLiteral("filter")},
                                           {QStringLiteral("fresh"), true},
                                           {QStringLiteral("filter"), parse_filter(QLatin1String(filter), &error)}});
            // A sort by one text column, ascending. It asks for a fresh frame, so that text codes
            // left by an earlier step cannot shorten it.
            t.extra.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("sort long text")},
                                       {QStringLiteral("kind"), QStringLiteral("sort")},
                                       {QStringLiteral("fresh"), true},
                                       {QStringLiteral("sort"), parse_sort(QStringLiteral("label"))}});
            datasets << t;
        }
        if (wide_rows > 0) {
            bench::generate_wide_csv(wide, wide_rows);
            // The filter, sort and group-by of the wide file are ordinary steps, so they run on
            // one loaded frame, with only the group-by reloading it in the engine.
            datasets << Dataset{QStringLiteral("wide"), wide, QStringLiteral("csv"), QStringLiteral("amount > 50000 AND status = 'active'"),
                                QStringLiteral("city,amount"), QStringLiteral("city"), {QStringLiteral("amount:count,sum,mean,max")},
                                {QStringLiteral("signup_date"), QStringLiteral("last_login")}};
            datasets.back().generated = true;
        }
    }
    for (Dataset d : files) {
        d.filter = steps.filter;
        d.sort = steps.sort;
        d.group = steps.group;
        d.aggs = steps.aggs;
        d.formula = steps.formula;
        // Counts the datasets that already have this name, numbered ones included: a second a.csv
        // becomes a.csv#2 and a third finds two and becomes a.csv#3. Without this the results of
        // both files would be filed under one key.
        int same = 0;
        for (const Dataset &other : datasets)
            same += other.name == d.name || other.name.startsWith(d.name + QLatin1Char('#'));
        if (same)
            d.name += QLatin1Char('#') + QString::number(same + 1);
        datasets << d;
    }
    QJsonArray plan_datasets;
    for (const Dataset &d : datasets) {
        QJsonObject entry;
        QString error;
        // A step that does not parse ends the program here with status 2, before a tool is
        // started.
        if (!dataset_plan(d, &entry, &error))
            return usage(error);
        plan_datasets.append(entry);
        std::printf("%-22s %8.1f MB  %s\n", qPrintable(d.name), double(QFileInfo(d.path).size()) / 1e6, qPrintable(d.path));
    }
    // One plan for the four tools, so none can be given other steps or files than the rest.
    const QJsonObject plan{{QStringLiteral("cores"), cores}, {QStringLiteral("datasets"), plan_datasets}};
    const QString plan_path = dir.filePath(QStringLiteral("plan.json"));
    const QString polars_script = dir.filePath(QStringLiteral("polars_bench.js"));
    // The plan and the polars script are written in one go, as both must be complete before the
    // first process reads them.
    for (const auto &[path, text] : {std::pair{plan_path, QJsonDocument(plan).toJson()}, std::pair{polars_script, QByteArray(POLARS_SCRIPT)}}) {
        QFile f(path);
        // The flush is part of the test because a full disk may show only when the buffer is
        // written out; otherwise a tool would start on half a plan.
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size() || !f.flush())
            qFatal("cannot write %s", qPrintable(path));
    }
    // --fresh replaces the number of runs for the engine only. With --runs 3 --fresh 10 there are
    // ten rounds: the peers take part in the first three and the engine in all ten.
    const int engine_runs = fresh > 0 ? fresh : runs;
    const int rounds = std::max(engine_runs, runs);
    if (fresh > 0) {
        // Measured before the tools run, while this machine's memory has not been stirred by their
        // processes.
        const FirstWrites w = measure_first_writes(3);
        std::printf("First writes to memory: %.0f ms/GB in huge pages freed just now, %.0f ms/GB in huge pages freed 3 s ago, "
                    "%.0f ms/GB in 4 KB pages\n",
                    w.fresh_huge, w.idle_huge, w.small);
    }
    std::printf("%d cores, %d runs%s%s%s\n", cores, runs,
                fresh > 0 ? qPrintable(QStringLiteral(", the engine in %1 fresh processes").arg(fresh)) : "",
                pause > 0 ? qPrintable(QStringLiteral(", each process after a pause of %1 s").arg(pause)) : "",
                no_huge_pages ? ", with transparent huge pages on and off" : "");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // polars sizes its thread pool from this variable, which has to be set before its process
    // starts. It keeps the pool at the number of cores that the processes are pinned to.
    env.insert(QStringLiteral("POLARS_MAX_THREADS"), QString::number(cores));
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    QStringList notes;
    // Empty means that polars can run. Otherwise it holds the reason, which stops the tool in each
    // round and is printed once at the end.
    QString polars_note;
    if (node.isEmpty())
        polars_note = QStringLiteral("polars skipped: node is not installed");
    else if (!QFileInfo::exists(QDir(peers).filePath(QStringLiteral("node_modules/nodejs-polars-linux-x64-gnu"))))
        polars_note = QStringLiteral("polars skipped: its packages are not in %1 (scripts/bench.sh installs them)").arg(peers);

    // Runs alternate between the tools, so a change in the machine's load touches them all.
    const QList<bool> page_modes = no_huge_pages ? QList<bool>{false, true} : QList<bool>{false};
    // By page mode, where true is huge pages off, then by tool, with one entry for each process.
    // The report keeps pointers into it, so nothing may be added to a tool's list once the runs
    // are over.
    std::map<bool, std::map<QString, std::vector<RunResult>>> results;
    for (int run = 0; run < rounds; ++run) {
        for (const bool off : page_modes) {
            for (const char *tool : TOOLS) {
                QString out;
                const QString name = QString::fromLatin1(tool);
                // Ends a tool's part after its own number of runs, while the rounds go on for the
                // tool that has more.
                if (run >= (name == QLatin1String("engine") ? engine_runs : runs))
                    continue;
                if (pause > 0)
                    QThread::msleep(static_cast<unsigned long>(pause * 1000));
                if (name == QLatin1String("engine") || name == QLatin1String("duckdb"))
                    out = bench::run_program(self, {QStringLiteral("--tool"), name, plan_path}, env, off);
                else if (name == QLatin1String("polars") && polars_note.isEmpty())
                    out = bench::run_program(node, {polars_script, peers, plan_path}, env, off);
                else if (name == QLatin1String("pandas"))
                    out = bench::run_pandas_output(PANDAS_SCRIPT, {plan_path}, off);
                else
                    continue;
                // Also added when the process printed nothing: the entry is then empty, and the
                // steps it lacks are simply not among the times below.
                results[off][name].push_back(parse_steps(out, name, &notes));
            }
        }
        std::printf("run %d of %d done\n", run + 1, rounds);
        std::fflush(stdout);
    }

    // The two conditions for status 0. They are collected over both page modes, and the whole
    // report is printed before they decide.
    bool all_equal = true, engine_complete = true;
    // Per page mode, "dataset step" and tool: the fastest run.
    std::map<bool, std::map<QString, std::map<QString, double>>> fastest;
    for (const bool off : page_modes) {
        // Per engine step: its slowest and fastest process, and the fastest peer.
        struct Spread
        {
            // The dataset and step as one text, as printed behind the word "spread".
            QString step;
            // `fastest_peer` is 0 when no peer finished the step, and the ratio to it is then left
            // out.
            double slowest, fastest, fastest_peer;
            // Point into `results`, to reach the kernel figures that belong to exactly the run
            // that was slowest or fastest.
            const StepResult *slow_run, *fast_run;
            QString peer_spreads; // each peer's slowest ÷ fastest, with --runs above 1
        };
        std::vector<Spread> spreads;
        std::printf("\n%s: seconds, min / median of %d runs%s; peak memory of the step in MB (largest of the runs)\n",
                    off ? "Transparent huge pages off" : "Transparent huge pages as the system sets them", runs,
                    fresh > 0 ? qPrintable(QStringLiteral(" (the engine's of %1)").arg(fresh)) : "");
        std::printf("%-40s", "data, step");
        for (const char *tool : TOOLS)
            std::printf(" %22s", tool);
        std::printf("  engine ÷ fastest peer, ÷ lowest peer memory\n");
        // Goes through the plan rather than the datasets, because the plan also has the recipe
        // that dataset_plan adds for --formula.
        for (const QJsonValue &dv : plan_datasets) {
            const QString ds = dv[QLatin1String("name")].toString();
            // The steps of the dataset, with the one tool that runs a step alone.
            std::vector<std::pair<QString, QString>> step_list;
            for (const char *step : STEPS) {
                const QString s = QString::fromLatin1(step);
                // The load is always a row; the others are rows only if the plan has arguments for
                // them, the same test by which the tools decide to run them.
                if (s == QLatin1String("load") || !dv[s].toArray().isEmpty())
                    step_list.emplace_back(s, QString());
            }
            for (const QJsonValue &x : dv[QLatin1String("extra")].toArray())
                step_list.emplace_back(x[QLatin1String("name")].toString(), x[QLatin1String("only")].toString());
            for (const auto &[s, only] : step_list) {
                std::printf("%-40s", qPrintable(QStringLiteral("%1 %2").arg(ds.left(21), s)));
                // 0 stands for "no result yet" in each of these, which works because a step that
                // ran took longer than that.
                double fastest_peer = 0, engine_secs = 0, engine_slowest = 0;
                const StepResult *engine_slow_run = nullptr, *engine_fast_run = nullptr;
                qint64 lowest_peer = 0, engine_peak = 0;
                // The check of the first result found, in the order of TOOLS. Each later result is
                // compared with it, further runs of the same tool included, so a tool that
                // disagrees with itself is noticed too.
                QJsonObject reference;
                QString reference_tool;
                QStringList differences, thp_wrong, peer_spreads;
                for (const char *tool : TOOLS) {
                    std::vector<double> secs;
                    qint64 peak = 0;
                    for (const RunResult &r : results[off][QString::fromLatin1(tool)]) {
                        // A process that skipped the step, or ended before it, has no entry and
                        // adds nothing to the times.
                        const auto d = r.find(ds);
                        if (d == r.end() || !d->second.count(s))
                            continue;
                        const StepResult &sr = d->second.at(s);
                        if (qstrcmp(tool, "engine") == 0) {
                            // The first run sets both pointers; later ones replace them only when
                            // strictly slower or faster.
                            if (!engine_slow_run || sr.secs > engine_slow_run->secs)
                                engine_slow_run = &sr;
                            if (!engine_fast_run || sr.secs < engine_fast_run->secs)
                                engine_fast_run = &sr;
                        }
                        secs.push_back(sr.secs);
                        // The largest peak over the runs, whereas the time shown first is the
                        // smallest.
                        peak = std::max(peak, sr.peak_kb);
                        if (off && sr.thp > 0 && !thp_wrong.contains(QLatin1String(tool)))
                            thp_wrong << QString::fromLatin1(tool);
                        if (reference_tool.isEmpty()) {
                            reference = sr.check;
                            reference_tool = QString::fromLatin1(tool);
                        } else if (!same_check(reference, sr.check)) {
                            differences << QStringLiteral("    %1: %2\n    %3: %4").arg(reference_tool, check_text(reference), QLatin1String(tool), check_text(sr.check));
                        }
                    }
                    // The tool gave no result for this step. Leaving the column with a dash keeps
                    // those behind it in their places.
                    if (secs.empty()) {
                        std::printf(" %22s", "-");
                        continue;
                    }
                    const double m = *std::min_element(secs.begin(), secs.end());
                    // Filled here for print_goals, which runs after the tables and therefore
                    // judges the same minimum that is shown in them.
                    fastest[off][ds + QLatin1Char(' ') + s][QLatin1String(tool)] = m;
                    if (qstrcmp(tool, "engine") == 0) {
                        engine_secs = m;
                        engine_slowest = *std::max_element(secs.begin(), secs.end());
                        engine_peak = peak;
                    } else {
                        // With one run there is nothing to compare. With three at 1.0, 1.1 and 1.3
                        // s the entry reads 1.30.
                        if (secs.size() > 1)
                            peer_spreads << QStringLiteral("%1 %2").arg(QLatin1String(tool)).arg(*std::max_element(secs.begin(), secs.end()) / m, 0, 'f', 2);
                        if (fastest_peer == 0 || m < fastest_peer)
                            fastest_peer = m;
                        // Found apart from the fastest time, so the two ratios at the end of the
                        // row may refer to two different peers.
                        if (lowest_peer == 0 || peak < lowest_peer)
                            lowest_peer = peak;
                    }
                    std::printf(" %6.3f/%6.3f s %5.0f MB", m, median(secs), double(peak) / 1024);
                }
                // The first ratio is time and the second memory, both below 1 when the engine does
                // better: 0.2 s against 0.4 s is printed as 0.50.
                if (engine_secs > 0 && fastest_peer > 0)
                    std::printf("  %.2f, %.2f\n", engine_secs / fastest_peer, lowest_peer > 0 ? double(engine_peak) / double(lowest_peer) : 0.0);
                else
                    std::printf("\n");
                // A step meant for every tool has to have an engine result. One that names a
                // single tool, like the unordered joins, does not count.
                if (engine_secs == 0 && only.isEmpty())
                    engine_complete = false;
                if (engine_secs > 0)
                    spreads.push_back({QStringLiteral("%1 %2").arg(ds, s), engine_slowest, engine_secs, fastest_peer, engine_slow_run, engine_fast_run,
                                       peer_spreads.join(QStringLiteral(", "))});
                // The differing sums are printed under the row, both sides in full, so the column
                // at fault can be read off; the run goes on and the exit status tells of it at the
                // end.
                if (!differences.isEmpty()) {
                    all_equal = false;
                    std::printf("  results differ:\n%s\n", qPrintable(differences.join(QLatin1Char('\n'))));
                }
                if (!thp_wrong.isEmpty())
                    std::printf("  huge pages were not off in: %s\n", qPrintable(thp_wrong.join(QStringLiteral(", "))));
            }
        }
        if (fresh > 0) {
            std::printf("\nThe engine in %d fresh processes%s: slowest ÷ fastest, their seconds and the kernel's milliseconds and page "
                        "faults in them; the slowest ÷ the fastest peer\n",
                        fresh, off ? ", huge pages off" : "");
            for (const Spread &sp : spreads) {
                // Slowest and fastest are those of the engine's processes: 0.9 s and 0.6 s give a
                // spread of 1.50. The kernel's milliseconds and page faults behind them, in the
                // same order, tell whether the gap comes from supplying memory.
                std::printf("spread %-40s %5.2f   %6.3f / %6.3f s  %5.0f / %5.0f ms  %6.0f / %6.0f", qPrintable(sp.step), sp.slowest / sp.fastest,
                            sp.slowest, sp.fastest, sp.slow_run->sys_ms, sp.fast_run->sys_ms, sp.slow_run->faults, sp.fast_run->faults);
                // The slowest run against the best peer, which is what a user may meet in a first
                // step; the table above gives the engine's best run instead.
                if (sp.fastest_peer > 0)
                    std::printf("   %5.2f", sp.slowest / sp.fastest_peer);
                if (!sp.peer_spreads.isEmpty())
                    std::printf("   %s", qPrintable(sp.peer_spreads));
                std::printf("\n");
            }
        }
    }
    // Comes after both page modes, as `fastest` is complete only then.
    print_goals(fastest, page_modes, plan_goals(plan_datasets), cores, runs);
    for (const QString &note : std::as_const(notes))
        std::printf("%s\n", qPrintable(note));
    if (!polars_note.isEmpty())
        std::printf("%s\n", qPrintable(polars_note));
    // Tested before the missing steps, so a difference in the results is the message shown when
    // both happened.
    if (!all_equal) {
        std::printf("RESULTS DIFFER\n");
        return 1;
    }
    if (!engine_complete) {
        std::printf("the engine did not finish every step\n");
        return 1;
    }
    return 0;
}
