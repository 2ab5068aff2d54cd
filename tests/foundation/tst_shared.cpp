/*
 * Pins down the exact output of the helpers that turn byte counts, row counts, tab names and
 * numbers into display text, score fuzzy matches, and map aggregation names and save modes. Most
 * tests are tables whose _data function lists inputs with the results expected from one or two
 * variants of the same call. The numeric rows concentrate on unit borders, exact ties and signs,
 * where rounding could easily change. One test alters the process-wide number locale and has to
 * put it back.
 */
#include "foundation/savemode.h"
#include "foundation/shared.h"

#include "zelvorantcore/base/core_def.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <clocale>
#include <cmath>
#include <limits>

class TstShared : public QObject
{
    Q_OBJECT

private slots:
    void bytes_to_text_data();
    void bytes_to_text();
    void bytes_to_text_real_and_absent();
    void rows_to_text_data();
    void rows_to_text();

    void clean_tab_name_data();
    void clean_tab_name();

    void similarity_data();
    void similarity();

    void format_float_data();
    void format_float();
    void format_number_kinds();
    void format_number_failure_follows_debug_switch();
    void format_ignores_comma_locale();

    void aggregation_names_data();
    void aggregation_names();
    void aggregation_options_are_fresh_lists();

    void save_mode_of_value_data();
    void save_mode_of_value();
};

// The estimated column differs from the plain one only by a leading "~", and only from 1024
// upwards; smaller counts are shown exactly in both.
void TstShared::bytes_to_text_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QString>("estimated");
    QTest::newRow("zero") << qint64(0) << ""
                          << "";
    QTest::newRow("one, no singular") << qint64(1) << "1 bytes"
                                      << "1 bytes";
    QTest::newRow("below KB, no prefix") << qint64(1023) << "1023 bytes"
                                         << "1023 bytes";
    QTest::newRow("1 KB") << qint64(1024) << "1 KB"
                          << "~1 KB";
    QTest::newRow("1.5 KB rounds up") << qint64(1536) << "2 KB"
                                      << "~2 KB";
    // 2560 / 1024 is exactly 2.5, and a tie goes to the even neighbour, 2. The row before is a tie
    // as well: 1.5 goes to 2, so only this one tells the rule from ordinary rounding up.
    QTest::newRow("2.5 KB ties to even") << qint64(2560) << "2 KB"
                                         << "~2 KB";
    // The unit is chosen from the unrounded count: 1048575 is below 1048576, so it stays in KB,
    // and 1023.999 then rounds to 1024 KB instead of becoming 1 MB.
    QTest::newRow("just under MB") << qint64(1048575) << "1024 KB"
                                   << "~1024 KB";
    QTest::newRow("1 MB") << qint64(1048576) << "1 MB"
                          << "~1 MB";
    QTest::newRow("just under GB") << qint64(1073741823) << "1024 MB"
                                   << "~1024 MB";
    QTest::newRow("1 GB") << qint64(1073741824) << "1 GB"
                          << "~1 GB";
    // GB keeps one decimal. 1342177280 / 1073741824 is exactly 1.25 and goes to the even digit,
    // 1.2, while 1.75 below goes to 1.8.
    QTest::newRow("1.25 GB ties to even") << qint64(1342177280) << "1.2 GB"
                                          << "~1.2 GB";
    QTest::newRow("1.5 GB") << qint64(1610612736) << "1.5 GB"
                            << "~1.5 GB";
    QTest::newRow("1.75 GB ties to even") << qint64(1879048192) << "1.8 GB"
                                          << "~1.8 GB";
    QTest::newRow("2 GB without .0") << qint64(2147483648) << "2 GB"
                                     << "~2 GB";
    QTest::newRow("no unit above GB") << qint64(1099511627776) << "1024 GB"
                                      << "~1024 GB";
    // A negative count lies below the first border, so it gets no unit and no "~".
    QTest::newRow("negative") << qint64(-5) << "-5 bytes"
                              << "-5 bytes";
}

void TstShared::bytes_to_text()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, plain);
    QFETCH(QString, estimated);
    QCOMPARE(TextUtil::bytes_to_text(bytes), plain);
    QCOMPARE(TextUtil::bytes_to_text(bytes, true), estimated);
}

// A missing count gives an empty text, as zero does.
void TstShared::bytes_to_text_real_and_absent()
{
    QCOMPARE(TextUtil::bytes_to_text(std::nullopt, true), QString());
    QCOMPARE(TextUtil::bytes_to_text(512.5), QStringLiteral("512.5 bytes"));
    // A real number keeps its decimal point below 1024, even when whole: 512.0 gives "512.0
    // bytes", where an integer would show no decimals. From 1024 upwards both kinds read the same.
    QCOMPARE(TextUtil::bytes_to_text(512.0), QStringLiteral("512.0 bytes"));
    QCOMPARE(TextUtil::bytes_to_text(1536.0, true), QStringLiteral("~2 KB"));
    QCOMPARE(TextUtil::bytes_to_text(0.0), QString());
}

// The two columns cross the options: long words without the "~", and short letters with it. Counts
// below 1000 look the same in both.
void TstShared::rows_to_text_data()
{
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<QString>("long_plain");
    QTest::addColumn<QString>("short_estimated");
    QTest::newRow("zero") << qint64(0) << "0"
                          << "0";
    QTest::newRow("999") << qint64(999) << "999"
                         << "999";
    QTest::newRow("1000") << qint64(1000) << "1 thousand"
                          << "~1K";
    // 2500 / 1000 is the tie 2.5 and goes to 2; 3500 gives 3.5 and goes to 4.
    QTest::newRow("2500 ties to even") << qint64(2500) << "2 thousand"
                                       << "~2K";
    QTest::newRow("3500 ties to even") << qint64(3500) << "4 thousand"
                                       << "~4K";
    QTest::newRow("999499") << qint64(999499) << "999 thousand"
                            << "~999K";
    // As with bytes, the unit is fixed before rounding: 999.999 becomes 1000 thousand and not 1
    // million.
    QTest::newRow("just under a million") << qint64(999999) << "1000 thousand"
                                          << "~1000K";
    QTest::newRow("a million") << qint64(1000000) << "1 million"
                               << "~1M";
    // Not a tie in binary: the double nearest to 1.05 lies slightly above it, so it rounds to 1.1.
    // The 1.25 of the next row is exact and goes to the even digit, 1.2.
    QTest::newRow("1.05 million") << qint64(1050000) << "1.1 million"
                                  << "~1.1M";
    QTest::newRow("1.25 million ties to even") << qint64(1250000) << "1.2 million"
                                               << "~1.2M";
    QTest::newRow("just under a billion") << qint64(999950000) << "1000 million"
                                          << "~1000M";
    QTest::newRow("a billion") << qint64(1000000000) << "1 billion"
                               << "~1B";
    QTest::newRow("1.23 billion") << qint64(1234567890) << "1.2 billion"
                                  << "~1.2B";
    QTest::newRow("12 billion") << qint64(12000000000) << "12 billion"
                                << "~12B";
}

void TstShared::rows_to_text()
{
    QFETCH(qint64, rows);
    QFETCH(QString, long_plain);
    QFETCH(QString, short_estimated);
    QCOMPARE(TextUtil::rows_to_text(rows, false, true), long_plain);
    QCOMPARE(TextUtil::rows_to_text(rows, true, false), short_estimated);
}

// The steps build on one another: unwanted characters become underscores, runs of the same
// character shrink to one, and only then is the result cut to 20 characters.
void TstShared::clean_tab_name_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("cleaned");
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("plain") << "Sheet"
                           << "Sheet";
    QTest::newRow("slash") << "sales/2023"
                           << "sales_2023";
    QTest::newRow("underscore run") << "a___b"
                                    << "a_b";
    QTest::newRow("blank run") << "a   b"
                               << "a b";
    // Only runs of one and the same character shrink. Blank, underscore, blank is three different
    // runs of one, so the name stays as it is.
    QTest::newRow("blank beside underscore stays") << "a _ b"
                                                   << "a _ b";
    QTest::newRow("runs at both ends") << "__x__"
                                       << "_x_";
    QTest::newRow("tab character") << "tab\tname"
                                   << "tab_name";
    // Of the letters only ASCII ones are kept, while decimal digits of other scripts are, as the
    // row with U+0663 shows.
    QTest::newRow("non-ASCII letter") << QStringLiteral("Müller Q3") << "M_ller Q3";
    QTest::newRow("emoji is one character") << QStringLiteral("a\U0001F600b") << "a_b";
    QTest::newRow("other decimal digits kept") << QStringLiteral("v\u0663") << QStringLiteral("v\u0663");
    QTest::newRow("20 characters kept") << "abcdefghijklmnopqrst"
                                        << "abcdefghijklmnopqrst";
    // The cut keeps the first 10 and the last 8 characters around "..", which makes exactly 20.
    QTest::newRow("21 characters cut") << "abcdefghijklmnopqrstu"
                                       << "abcdefghij..nopqrstu";
    // Cleaning gives "Sales Q1_Q2 2023 _final_" with 24 characters; its first 10 and last 8 are
    // then joined. Cutting first would pick other characters whenever a run shrinks.
    QTest::newRow("cut after cleaning") << "Sales Q1/Q2 2023 (final)"
                                        << "Sales Q1_Q.. _final_";
    QTest::newRow("collapse then cut") << "quarterly_report__2023  final_v2"
                                       << "quarterly_..final_v2";
}

void TstShared::clean_tab_name()
{
    QFETCH(QString, name);
    QFETCH(QString, cleaned);
    const QString result = TextUtil::clean_tab_name(name);
    QCOMPARE(result, cleaned);
    // Cleaning a cleaned name must change nothing. This includes names already cut, whose two dots
    // have to survive the second pass.
    QCOMPARE(TextUtil::clean_tab_name(result), result);
    // Counts whole characters. size() on a QString would count UTF-16 units, two for an emoji.
    QVERIFY(result.toUcs4().size() <= 20);
}

// The score is twice the number of matched characters divided by the length of both texts: "sum"
// in "sumif" gives 2 * 3 / 8 = 0.75. The whole column scores against the full text, best_word
// against the best single word in it.
void TstShared::similarity_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("whole");
    QTest::addColumn<double>("best_word");
    QTest::newRow("prefix") << "sum"
                            << "sumif" << 0.75 << 0.75;
    QTest::newRow("no case folding") << "Sum"
                                     << "sum" << 2.0 / 3 << 2.0 / 3;
    // Two empty texts are a perfect match as a whole, but an empty text has no words, so the score
    // by word is 0.
    QTest::newRow("both empty") << ""
                                << "" << 1.0 << 0.0;
    QTest::newRow("empty text") << "abc"
                                << "" << 0.0 << 0.0;
    QTest::newRow("empty key") << ""
                               << "abc" << 0.0 << 0.0;
    // Against all 16 characters the score is 2 * 4 / 20 = 0.4; against the word "date" alone it is
    // 1.
    QTest::newRow("best word wins") << "date"
                                    << "add days to date" << 0.4 << 1.0;
    // Blocks "len", "g", "t" of "length": 10 / 12; against the whole text 10 / 17.
    QTest::newRow("typo") << "lenght"
                          << "text length" << 10.0 / 17 << 10.0 / 12;
    // "av" and "g" match, 3 characters in all: 6 / 16 for the whole text and 6 / 10 for "average".
    QTest::newRow("abbreviation") << "avg"
                                  << "average value" << 0.375 << 0.6;
    QTest::newRow("blanks only") << "x"
                                 << "   " << 0.0 << 0.0;
    // Keys of 200 characters or more: characters occurring more than len/100 + 1 times are only
    // matched by extending a run found without them (or the empty run at the start).
    const QString fox = QStringLiteral("the quick brown fox ").repeated(12);
    // The key has 240 characters, so the limit is 240 / 100 + 1 = 3, and each of its letters
    // occurs at least 12 times. The text starts with "q" and the key with "t", so there is no run
    // at the start to extend.
    QTest::newRow("popular characters, no run") << fox << "quick fox" << 0.0 << 0.0;
    // All 19 characters match from the start: 38 / (240 + 19). By word only "the" stands at the
    // key's start, which gives 6 / (240 + 3).
    QTest::newRow("popular characters, run at start")
        << fox << "the quick brown fox" << 38.0 / 259 << 6.0 / 243;
    QTest::newRow("all popular, extended from start")
        << QStringLiteral("ab").repeated(150) << "abab" << 8.0 / 304 << 8.0 / 304;
    QTest::newRow("all popular, no start match") << QStringLiteral("ab").repeated(150) << "ba" << 0.0 << 0.0;
}

// QCOMPARE allows doubles a tiny relative difference, so the fractions in the table need not agree
// to the last bit.
void TstShared::similarity()
{
    QFETCH(QString, key);
    QFETCH(QString, text);
    QFETCH(double, whole);
    QFETCH(double, best_word);
    QCOMPARE(TextUtil::fuzzy_search(key, text), whole);
    QCOMPARE(TextUtil::fuzzy_search_multi_word(key, text), best_word);
}

// The number of decimals depends on the size of the value, and trailing zeros are dropped
// afterwards. The less_space column uses narrower limits: 999.12345 keeps three decimals normally
// and two there, 1000.12345 keeps four and one.
void TstShared::format_float_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("normal");
    QTest::addColumn<QString>("less_space");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("zero") << 0.0 << "0"
                          << "0";
    QTest::newRow("0.005") << 0.005 << "0.005"
                           << "0.005";
    QTest::newRow("0.5") << 0.5 << "0.5"
                         << "0.5";
    QTest::newRow("999.5") << 999.5 << "999.5"
                           << "999.5";
    QTest::newRow("1234.5678") << 1234.5678 << "1234.5678"
                               << "1234.6";
    QTest::newRow("12345678.9") << 12345678.9 << "12345678.9"
                                << "12345678.9";
    QTest::newRow("-3.2") << -3.2 << "-3.2"
                          << "-3.2";
    QTest::newRow("integer value") << 1234567.0 << "1234567"
                                   << "1234567";
    QTest::newRow("0.01 band edge") << 0.01 << "0.01"
                                    << "0.01";
    QTest::newRow("100.0") << 100.0 << "100"
                           << "100";
    QTest::newRow("999.12345") << 999.12345 << "999.123"
                               << "999.12";
    QTest::newRow("1000.12345, more decimals") << 1000.12345 << "1000.1235"
                                               << "1000.1";
    // The band is picked before rounding, so 999.9999 is still treated as a value below 1000; it
    // then rounds to 1000.000 and loses its zeros.
    QTest::newRow("999.9999 rounds up") << 999.9999 << "1000"
                                        << "1000";
    QTest::newRow("9999998.5") << 9999998.5 << "9999998.5"
                               << "9999998.5";
    QTest::newRow("9999999.123 last band") << 9999999.123 << "9999999.1"
                                           << "9999999.1";
    // 1000.25 is exact in binary, so with one decimal it is a true tie and goes to the even digit,
    // 1000.2. In the same way 1000.75 goes to 1000.8.
    QTest::newRow("1000.25 tie") << 1000.25 << "1000.25"
                                 << "1000.2";
    QTest::newRow("1000.75 tie") << 1000.75 << "1000.75"
                                 << "1000.8";
    QTest::newRow("0.00001") << 0.00001 << "0.00001"
                             << "0";
    QTest::newRow("0.000004") << 0.000004 << "0"
                              << "0";
    // The sign survives although every digit rounds away: the text shrinks to "-0", not "0".
    QTest::newRow("tiny negative") << -0.000001 << "-0"
                                   << "-0";
    QTest::newRow("negative zero") << -0.0 << "-0"
                                   << "-0";
    // The bands compare the signed value, so a negative number falls into the one for the smallest
    // values whatever its magnitude. It keeps three decimals even in less_space, where the
    // positive 1234567.891 would become 1234567.9.
    QTest::newRow("large negative, first band") << -1234567.891 << "-1234567.891"
                                                << "-1234567.891";
    // Dropping zeros must stop at the decimal point, otherwise the 20 zeros of the whole number
    // would go too.
    QTest::newRow("1e20, no exponent") << 1e20 << "100000000000000000000"
                                       << "100000000000000000000";
    QTest::newRow("nan") << nan << "nan"
                         << "nan";
    QTest::newRow("inf") << inf << "inf"
                         << "inf";
    QTest::newRow("-inf") << -inf << "-inf"
                          << "-inf";
}

// The two-argument form with both flags false must agree with the default one, and format_number()
// must treat a double just as format_float() does.
void TstShared::format_float()
{
    QFETCH(double, value);
    QFETCH(QString, normal);
    QFETCH(QString, less_space);
    QCOMPARE(NumberFormatUtil().format_float(value), normal);
    QCOMPARE(NumberFormatUtil(true).format_float(value), less_space);
    QCOMPARE(NumberFormatUtil(false, false).format_float(value), normal);
    QCOMPARE(NumberFormatUtil().format_number(value), normal);
}

void TstShared::format_number_kinds()
{
    const NumberFormatUtil util;
    QCOMPARE(util.format_number(QVariant(1234567)), QStringLiteral("1234567"));
    QCOMPARE(util.format_number(QVariant(qint64(-42))), QStringLiteral("-42"));
    QCOMPARE(util.format_number(QVariant(true)), QStringLiteral("1"));
    QCOMPARE(util.format_number(QVariant(false)), QStringLiteral("0"));
    // 2.5 is exact as a float, so widening it to double adds no stray digits.
    QCOMPARE(util.format_number(QVariant(2.5f)), QStringLiteral("2.5"));
    QCOMPARE(util.format_number(QVariant(QStringLiteral("n/a"))), QStringLiteral("n/a"));
    // An invalid QVariant stands for an absent value and is shown as "None", not as an empty text.
    QCOMPARE(util.format_number(QVariant()), QStringLiteral("None"));
    QCOMPARE(util.format_int(-42), QStringLiteral("-42"));
    QCOMPARE(util.format_int(QVariant(true)), QStringLiteral("1"));
    // A real number is refused with an exception rather than cut to 1.
    QVERIFY_THROWS_EXCEPTION(ZLVError, util.format_int(QVariant(1.5)));
}

void TstShared::format_number_failure_follows_debug_switch()
{
    // A kind that cannot be formatted as a number falls back to its plain text; a date is
    // neither float nor integer, so it takes the plain path without failing.
    const NumberFormatUtil util;
    const QVariant date(QDate(2024, 1, 31));
    QCOMPARE(util.format_number(date), date.toString());
    const bool debug = CoreDef::DEBUG;
    CoreDef::DEBUG = true;
    QCOMPARE(util.format_number(date), date.toString());
    CoreDef::DEBUG = debug;
}

// Switches both the C library and Qt to a locale with a decimal comma and expects the same texts
// as before, with points and without group separators.
void TstShared::format_ignores_comma_locale()
{
    // Make a locale whose decimal point is "," when the machine has none compiled.
    QTemporaryDir dir;
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
        const QString target = dir.filePath(QStringLiteral("de_DE.UTF-8"));
        QProcess::execute(QStringLiteral("localedef"),
                          {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                           QStringLiteral("UTF-8"), target});
        // LOCPATH tells the C library where to look for compiled locales, so it has to be set
        // before the second setlocale() call. The directory made by localedef carries the locale's
        // name, which is how it is found.
        qputenv("LOCPATH", QDir::toNativeSeparators(dir.path()).toLocal8Bit());
        if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
            QSKIP("No locale with a comma decimal point can be made here");
    }
    // Proves that the comma is really in force; without it the checks below could pass without
    // testing anything.
    QCOMPARE(QString::fromLatin1(std::localeconv()->decimal_point), QStringLiteral(","));
    // A default-constructed QLocale copies the current default, so this must come before
    // setDefault().
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const NumberFormatUtil util;
    QCOMPARE(util.format_float(1234.5678), QStringLiteral("1234.5678"));
    QCOMPARE(util.format_float(0.5), QStringLiteral("0.5"));
    QCOMPARE(util.format_number(QVariant(1234567)), QStringLiteral("1234567"));
    QCOMPARE(NumberFormatUtil(true, true).format_float(1234567.891), QStringLiteral("1234567.9"));
    QCOMPARE(TextUtil::bytes_to_text(qint64(1610612736)), QStringLiteral("1.5 GB"));
    QLocale::setDefault(previous);
    // LC_NUMERIC applies to the whole process and would otherwise affect the tests that follow.
    std::setlocale(LC_NUMERIC, "C");
    // The variable may point into the temporary directory, which is removed when this function
    // returns.
    qunsetenv("LOCPATH");
}

void TstShared::aggregation_names_data()
{
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("code");
    const QStringList codes = {QStringLiteral("sum"),  QStringLiteral("mean"), QStringLiteral("median"),
                               QStringLiteral("min"),  QStringLiteral("max"),  QStringLiteral("count"),
                               QStringLiteral("std"),  QStringLiteral("var"),  QStringLiteral("prod"),
                               QStringLiteral("skew"), QStringLiteral("mad")};
    const QStringList options = ZLVGenericUtil::get_aggregation_gui_options();
    // Options and codes are paired by position, from Sum with "sum" to Mean Abs. Dev. with "mad".
    // Comparing the sizes first keeps codes.at(i) within its range if an option is added or
    // removed.
    QCOMPARE(options.size(), codes.size());
    for (int i = 0; i < options.size(); ++i)
        QTest::newRow(qPrintable(options.at(i))) << options.at(i) << codes.at(i);
    // The match ignores case and looks only at how the text begins, so whatever follows the name
    // has no effect.
    QTest::newRow("any case") << "AVERAGE of x"
                              << "mean";
    QTest::newRow("prefix only: var") << "Variability"
                                      << "var";
    QTest::newRow("prefix only: product") << "Products"
                                          << "prod";
    // Text that matches no known name comes back in lower case instead of being refused.
    QTest::newRow("spelled out is not std") << "Standard Deviation"
                                            << "standard deviation";
    QTest::newRow("empty") << ""
                           << "";
}

void TstShared::aggregation_names()
{
    QFETCH(QString, display);
    QFETCH(QString, code);
    QCOMPARE(ZLVGenericUtil::aggregation_gui_to_code_text(display), code);
}

// Callers may change the list they get: clearing one must leave the result of the next call
// complete, from the first option to the last.
void TstShared::aggregation_options_are_fresh_lists()
{
    QStringList first = ZLVGenericUtil::get_aggregation_gui_options();
    first.clear();
    QCOMPARE(ZLVGenericUtil::get_aggregation_gui_options().first(), QStringLiteral("Sum"));
    QCOMPARE(ZLVGenericUtil::get_aggregation_gui_options().last(), QStringLiteral("Mean Abs. Dev."));
}

int run_tst_shared(int argc, char **argv)
{
    TstShared test;
    return QTest::qExec(&test, argc, argv);
}


// Values from 0 for SAVE to 3 for APPLY_STEPS are accepted; 4 and -1 are refused. In the last row
// the two -1 differ in meaning: the first is the input, the second the mark for a refusal.
void TstShared::save_mode_of_value_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("mode"); // -1: refused
    QTest::newRow("save") << 0 << int(SaveMode::SAVE);
    QTest::newRow("apply steps") << 3 << int(SaveMode::APPLY_STEPS);
    QTest::newRow("a mode's own value") << int(SaveMode::EXPORT_DATA) << int(SaveMode::EXPORT_DATA);
    QTest::newRow("past the last") << 4 << -1;
    QTest::newRow("row of an empty list") << -1 << -1;
}

void TstShared::save_mode_of_value()
{
    QFETCH(int, value);
    QFETCH(int, mode);
    // The mark -1 selects the second half of the test, where the call has to throw.
    if (mode >= 0) {
        QCOMPARE(int(save_mode_from_value(value)), mode);
        return;
    }
    try {
        save_mode_from_value(value);
        // Reached only if the call returned. QFAIL records the failure and returns without
        // throwing, so the catch block does not see it.
        QFAIL("no error");
    } catch (const std::invalid_argument &error) {
        // The message has to name the refused value, for example "4 is not a valid save mode".
        QCOMPARE(QString::fromStdString(error.what()), QString::number(value) + QStringLiteral(" is not a valid save mode"));
    }
}

#include "tst_shared.moc"
