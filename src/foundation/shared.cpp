/*
 * Builds short display texts for sizes, row counts and numbers, scores how alike two texts are,
 * cleans page names and translates aggregation names. The integer and real overloads of the byte
 * and row formatters each write the count's own text first, then hand over to one common function
 * that picks the unit. Similarity calls turn both texts into code points and build a new
 * SequenceMatcher, so no index is kept between calls. NumberFormatUtil fixes its decimals when
 * constructed and only reads them afterwards; the other public functions here are static and keep
 * no state.
 */
#include "shared.h"

#include "zelvorantcore/base/core_def.h"

#include <charconv>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Fixed-point text with exactly `decimals` digits, correctly rounded (exact ties to even) and
// independent of the process locale.
QString fixed_text(double value, int decimals)
{
    // Spelled out here because to_chars may add a sign or extra detail to a NaN.
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    // Room for the 309 integer digits of the largest double plus the decimals.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    // to_chars writes no terminating zero, so the length has to come from res.ptr.
    return QString::fromLatin1(buf, res.ptr - buf);
}

// The shortest text that reads back as the same double, as a scripting language's repr would
// write it: fixed notation with at least one decimal for exponents -4..15, scientific otherwise.
QString shortest_float_text(double value)
{
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string sci(buf, res.ptr);
    // The exponent picks the notation: 512.5 gives "5.125e+02", stoi reads "+02" as 2, and the
    // text becomes "512.5". 1e16 has exponent 16 and stays "1e+16".
    const int exponent = std::stoi(sci.substr(sci.find('e') + 1));
    if (exponent < -4 || exponent >= 16)
        return QString::fromStdString(sci);
    res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    QString text = QString::fromLatin1(buf, res.ptr - buf);
    // The shortest fixed form of a whole value has no point, so 3 would read "3"; the suffix makes
    // it "3.0".
    if (!text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}

// A value taken to one decimal, written without ".0" when whole.
QString whole_or_one_decimal(double value)
{
    QString text = fixed_text(value, 1);
    // Tests the rounded text, not the value: 2.04 becomes "2.0" and is then cut to "2".
    if (text.endsWith(QStringLiteral(".0")))
        text.chop(2);
    return text;
}

QString estimate_prefix(bool estimated)
{
    return estimated ? QStringLiteral("~") : QString();
}

// Shared by the integer and real forms of the count formatters: `small` is the count's own
// text, used below the first step.
QString bytes_text(double count, const QString &small, bool estimated)
{
    // The count is shown in full here, so even an estimate gets no "~". Negative counts also take
    // this branch.
    if (count < 1024)
        return QStringLiteral("%1 bytes").arg(small);
    const QString prefix = estimate_prefix(estimated);
    // Ties go to the even digit: 2560 / 1024 = 2.5 gives "2 KB", while 3584 / 1024 = 3.5 gives "4
    // KB".
    if (count < 1048576)
        return prefix + fixed_text(count / 1024, 0) + QStringLiteral(" KB");
    if (count < 1073741824)
        return prefix + fixed_text(count / 1048576, 0) + QStringLiteral(" MB");
    return prefix + whole_or_one_decimal(count / 1073741824) + QStringLiteral(" GB");
}

// Works like bytes_text with steps of 1000. Thousands are whole, larger units keep one decimal:
// 1250000 / 1000000 = 1.25 is a tie and gives "1.2M", or "1.2 million" as long text.
QString rows_text(double count, const QString &small, bool estimated, bool long_text)
{
    if (count < 1000)
        return small;
    const QString prefix = estimate_prefix(estimated);
    if (count < 1000000)
        return prefix + fixed_text(count / 1000, 0) +
               (long_text ? QStringLiteral(" thousand") : QStringLiteral("K"));
    if (count < 1000000000)
        return prefix + whole_or_one_decimal(count / 1000000) +
               (long_text ? QStringLiteral(" million") : QStringLiteral("M"));
    return prefix + whole_or_one_decimal(count / 1000000000) +
           (long_text ? QStringLiteral(" billion") : QStringLiteral("B"));
}

// Gestalt pattern matching over code points. b's characters are indexed once; with b of 200
// characters or more, characters that occur more than len(b)/100 + 1 times are left out of
// the index ("popular") and only re-enter by extending a found run at its ends.
class SequenceMatcher
{
public:
    SequenceMatcher(std::u32string a, std::u32string b) : _a(std::move(a)), _b(std::move(b))
    {
        // Positions are stored in rising order; find_longest_match depends on this when it stops
        // at the first position outside its range.
        for (std::size_t j = 0; j < _b.size(); ++j)
            _b2j[_b[j]].push_back(j);
        const std::size_t n = _b.size();
        if (n >= 200) {
            // For 250 characters ntest is 3, so a character found four times or more is dropped.
            const std::size_t ntest = n / 100 + 1;
            for (auto it = _b2j.begin(); it != _b2j.end();) {
                if (it->second.size() > ntest)
                    it = _b2j.erase(it);
                else
                    ++it;
            }
        }
    }

    // Two empty texts count as equal, which also avoids a division by zero. "abcd" against "bcde"
    // shares "bcd", so the result is 2 * 3 / 8 = 0.75. Swapping a and b can change the result,
    // since only b is indexed and ties are settled by position.
    double ratio() const
    {
        const std::size_t total = _a.size() + _b.size();
        if (total == 0)
            return 1.0;
        return 2.0 * double(matched_length()) / double(total);
    }

private:
    struct Match
    {
        // Start in a, start in b and length of the run; size 0 means nothing in common.
        std::size_t i, j, size;
    };

    // The longest run common to a[alo:ahi] and b[blo:bhi]; earliest in a, then earliest in b.
    Match find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) const
    {
        std::size_t besti = alo, bestj = blo, bestsize = 0;
        // Maps a position j in b to the length of the common run that ends at b[j] and at the
        // previous character of a.
        std::unordered_map<std::size_t, std::size_t> j2len;
        for (std::size_t i = alo; i < ahi; ++i) {
            // The new row needs its own map, because the previous row is still being read while
            // this one is filled.
            std::unordered_map<std::size_t, std::size_t> newj2len;
            const auto found = _b2j.find(_a[i]);
            if (found != _b2j.end()) {
                for (const std::size_t j : found->second) {
                    if (j < blo)
                        continue;
                    if (j >= bhi)
                        break;
                    // A run ending at i and j is one longer than the run ending at i - 1 and j -
                    // 1. The test on j stops the unsigned j - 1 from wrapping round at 0.
                    const auto prev = j > 0 ? j2len.find(j - 1) : j2len.end();
                    const std::size_t k = (prev != j2len.end() ? prev->second : 0) + 1;
                    newj2len[j] = k;
                    // Strictly greater, so a later run of equal length does not displace the
                    // earlier one.
                    if (k > bestsize) {
                        besti = i - k + 1;
                        bestj = j - k + 1;
                        bestsize = k;
                    }
                }
            }
            j2len = std::move(newj2len);
        }
        // These two loops bring back characters left out of the index; without such characters the
        // run cannot grow any further. If no indexed character matched, the run is still empty at
        // alo and blo, and only the second loop can extend it.
        while (besti > alo && bestj > blo && _a[besti - 1] == _b[bestj - 1]) {
            --besti;
            --bestj;
            ++bestsize;
        }
        while (besti + bestsize < ahi && bestj + bestsize < bhi &&
               _a[besti + bestsize] == _b[bestj + bestsize])
            ++bestsize;
        return {besti, bestj, bestsize};
    }

    std::size_t matched_length() const
    {
        struct Range
        {
            std::size_t alo, ahi, blo, bhi;
        };
        std::size_t total = 0;
        // Ranges still to be searched, kept in a vector instead of recursing so that long texts
        // cannot exhaust the call stack. Their order does not matter, as the sizes are only
        // summed.
        std::vector<Range> queue{{0, _a.size(), 0, _b.size()}};
        while (!queue.empty()) {
            const Range r = queue.back();
            queue.pop_back();
            const Match m = find_longest_match(r.alo, r.ahi, r.blo, r.bhi);
            if (m.size == 0)
                continue;
            total += m.size;
            // Only the parts before the run in both texts, or after it in both, are searched
            // again. Matches therefore keep the same order in a and b, and a side that is empty in
            // either text is skipped.
            if (r.alo < m.i && r.blo < m.j)
                queue.push_back({r.alo, m.i, r.blo, m.j});
            if (m.i + m.size < r.ahi && m.j + m.size < r.bhi)
                queue.push_back({m.i + m.size, r.ahi, m.j + m.size, r.bhi});
        }
        return total;
    }

    std::u32string _a;
    std::u32string _b;
    std::unordered_map<char32_t, std::vector<std::size_t>> _b2j;
};

// One element per character, so a character that takes two UTF-16 units counts once in ratios and
// name lengths.
std::u32string code_points(const QString &text)
{
    const QList<uint> ucs4 = text.toUcs4();
    return std::u32string(ucs4.begin(), ucs4.end());
}

QString from_code_points(const std::u32string &text)
{
    return QString::fromUcs4(text.data(), qsizetype(text.size()));
}

// Replaces every occurrence of `from` by `to`, left to right without overlap.
void replace_all(std::u32string &text, const std::u32string &from, const std::u32string &to)
{
    // `from` must not be empty, or it would be found at every position and the loop would not end.
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::u32string::npos) {
        text.replace(pos, from.size(), to);
        // Continues behind the inserted text, so a new match formed with it is missed: "___" with
        // "__" to "_" ends as "__". clean_tab_name repeats its calls for this reason.
        pos += to.size();
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TextUtil

QString TextUtil::bytes_to_text(std::optional<std::int64_t> byte_num, bool estimated)
{
    if (!byte_num || *byte_num == 0)
        return {};
    return bytes_text(double(*byte_num), QString::number(*byte_num), estimated);
}

QString TextUtil::bytes_to_text(double byte_num, bool estimated)
{
    // Zero gives an empty text here, whereas rows_to_text writes a zero count out.
    if (byte_num == 0)
        return {};
    return bytes_text(byte_num, shortest_float_text(byte_num), estimated);
}

QString TextUtil::rows_to_text(std::int64_t row_count, bool estimated, bool long_text)
{
    return rows_text(double(row_count), QString::number(row_count), estimated, long_text);
}

QString TextUtil::rows_to_text(double row_count, bool estimated, bool long_text)
{
    return rows_text(row_count, shortest_float_text(row_count), estimated, long_text);
}

double TextUtil::fuzzy_search_multi_word(const QString &search_key, const QString &text)
{
    double best = 0.0;
    const std::u32string key = code_points(search_key);
    std::u32string word;
    // Scores the word collected so far and empties it for the next one. The empty check lets
    // several blanks in a row pass without scoring anything.
    const auto score_word = [&] {
        if (word.empty())
            return;
        const double score = SequenceMatcher(word, key).ratio();
        if (score > best)
            best = score;
        word.clear();
    };
    for (const char32_t c : code_points(text)) {
        if (QChar::isSpace(c))
            score_word();
        else
            word.push_back(c);
    }
    // The last word has no blank after it, so it is scored here.
    score_word();
    return best;
}

QString TextUtil::clean_tab_name(const QString &tab_name, bool shorten)
{
    std::u32string name = code_points(tab_name);
    for (char32_t &c : name) {
        // isDigit also accepts decimal digits of other scripts, while letters must be ASCII. A tab
        // or line break becomes "_".
        const bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || QChar::isDigit(c) ||
                          c == U' ' || c == U'.' || c == U'-';
        if (!keep)
            c = U'_';
    }
    // Repeated until neither pair is left, since one pass can leave a pair behind. Each pass
    // shortens the name, so the loop ends.
    while (name.find(U"__") != std::u32string::npos || name.find(U"  ") != std::u32string::npos) {
        replace_all(name, U"__", U"_");
        replace_all(name, U"  ", U" ");
    }
    // 10 + 2 + 8 gives exactly 20 characters, so a shortened name is not cut again.
    if (shorten && name.size() > 20)
        name = name.substr(0, 10) + U".." + name.substr(name.size() - 8);
    return from_code_points(name);
}

double TextUtil::fuzzy_search(const QString &search_key, const QString &text)
{
    // The text goes first and the key second, so the key is the side that gets indexed.
    return similarity_ratio(text, search_key);
}

double TextUtil::similarity_ratio(const QString &a, const QString &b)
{
    return SequenceMatcher(code_points(a), code_points(b)).ratio();
}

// ---------------------------------------------------------------------------------------------
// NumberFormatUtil

NumberFormatUtil::NumberFormatUtil(bool use_less_space, bool /*use_thousand_separator*/) :
    _use_less_space(use_less_space)
{
    // Entries follow the order of the bounds in decimals_for. 12.3456 lies in the third band and
    // gives "12.346" normally, "12.35" with less space. Each entry must stay at least 1, because
    // format_float takes a text without a point for nan or inf.
    static constexpr int normal[7] = {5, 4, 3, 4, 3, 2, 1};
    static constexpr int compact[7] = {4, 3, 2, 1, 1, 1, 1};
    for (int i = 0; i < 7; ++i)
        _band_decimals[i] = use_less_space ? compact[i] : normal[i];
}

int NumberFormatUtil::decimals_for(double value) const
{
    // Compared with the signed value, so every negative value falls into the first band; a
    // value that is not a number compares false everywhere and takes the last band.
    static constexpr double bounds[6] = {0.01, 1, 1000, 10000, 100000, 9999999};
    for (int i = 0; i < 6; ++i) {
        // A value equal to a bound belongs to the next band: 1.0 gets the decimals of the third.
        if (value < bounds[i])
            return _band_decimals[i];
    }
    return _band_decimals[6];
}

QString NumberFormatUtil::format_float(double value) const
{
    QString text = fixed_text(value, decimals_for(value));
    if (!text.contains(QLatin1Char('.')))
        return text; // nan, inf
    // Stops at the point at the latest, so zeros of the whole part survive: "100.000" becomes
    // "100." and then "100".
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

QString NumberFormatUtil::format_int(std::int64_t value) const
{
    return QString::number(value);
}

static bool is_integer_kind(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

static bool is_float_kind(const QVariant &value)
{
    const int type = value.typeId();
    return type == QMetaType::Double || type == QMetaType::Float;
}

QString NumberFormatUtil::format_int(const QVariant &value) const
{
    if (!is_integer_kind(value))
        throw ZLVError(QStringLiteral("Not an integer: %1").arg(plain_text(value)));
    // Unsigned 64-bit values can exceed the signed range, so they are written without passing
    // through int64. A truth value takes the signed path below and gives "1" or "0", unlike in
    // plain_text.
    if (value.typeId() == QMetaType::ULongLong || value.typeId() == QMetaType::ULong)
        return QString::number(value.toULongLong());
    return format_int(std::int64_t(value.toLongLong()));
}

QString NumberFormatUtil::format_number(const QVariant &value) const
{
    try {
        if (is_float_kind(value))
            return format_float(value.toDouble());
        if (is_integer_kind(value))
            return format_int(value);
        return plain_text(value);
    } catch (...) {
        // The bare throw passes on the original exception unchanged.
        if (CoreDef::DEBUG)
            throw;
        return plain_text(value);
    }
}

QString NumberFormatUtil::plain_text(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return QStringLiteral("None");
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    // A float is widened to double first, so 0.1f shows as "0.10000000149011612".
    if (is_float_kind(value))
        return shortest_float_text(value.toDouble());
    return value.toString();
}

// ---------------------------------------------------------------------------------------------
// ZLVGenericUtil

QStringList ZLVGenericUtil::get_aggregation_gui_options()
{
    return {QStringLiteral("Sum"),           QStringLiteral("Mean (Average)"),
            QStringLiteral("Median"),        QStringLiteral("Min"),
            QStringLiteral("Max"),           QStringLiteral("Count"),
            QStringLiteral("Std. Dev"),      QStringLiteral("Variance"),
            QStringLiteral("Product"),       QStringLiteral("Skew"),
            QStringLiteral("Mean Abs. Dev.")};
}

QString ZLVGenericUtil::aggregation_gui_to_code_text(const QString &aggregation_gui_text)
{
    // Lower-casing first makes the prefix tests ignore case, and text after a tested prefix is
    // ignored.
    const QString text = aggregation_gui_text.toLower();
    if (text.startsWith(QStringLiteral("mean (average)")) || text.startsWith(QStringLiteral("average")))
        return QStringLiteral("mean");
    if (text.startsWith(QStringLiteral("std")))
        return QStringLiteral("std");
    if (text.startsWith(QStringLiteral("var")))
        return QStringLiteral("var");
    if (text.startsWith(QStringLiteral("product")))
        return QStringLiteral("prod");
    if (text.startsWith(QStringLiteral("mean abs")))
        return QStringLiteral("mad");
    // Enough for names whose lower-case form is already the wanted one, such as "Median" or
    // "Skew". A new display name that differs from its code name needs its own branch above.
    return text;
}
