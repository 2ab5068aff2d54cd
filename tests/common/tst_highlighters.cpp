/*
 * Runs one line of text through a highlighter and compares the resulting colours, written as a
 * string of one letter per character, with an expected string. The factories python(), formula()
 * and sql() defer construction, so a data row can carry a highlighter type that highlight() later
 * builds on its own fresh document. renderLine() then reads the block's layout formats and
 * formatCode() turns each into a letter. The remaining tests use a document directly to check rule
 * counts, block states and multi-line text.
 */
#include "common/commonwidgets_highlighters.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <functional>
#include <memory>

using MakeHighlighter = std::function<ZLVRuleHighlighter *(QTextDocument *)>;
// Qt Test keeps row values as QVariant, so the std::function type must be registered before
// addColumn and QFETCH can carry it.
Q_DECLARE_METATYPE(MakeHighlighter)

// One character per character of the line, after highlighting:
//   '.' untouched, g green, r red, a darkGray, d darkGreen, c darkCyan, m magenta, y gray;
//   upper case when bold; '~' darkCyan italic (comments); '?' anything else.
static QChar formatCode(const QTextCharFormat &format)
{
    // The keys must be lower-case #rrggbb, the form QColor::name() returns, or the lookup misses.
    static const QHash<QString, QChar> letters = {
        {"#008000", 'g'}, {"#ff0000", 'r'}, {"#a9a9a9", 'a'}, {"#006400", 'd'},
        {"#008b8b", 'c'}, {"#ff00ff", 'm'}, {"#808080", 'y'},
    };
    const QString colour = format.foreground().color().name();
    // Italic is judged first: an italic format in another colour, or a bold italic one, becomes
    // '?' and so fails the comparison instead of passing as a plain colour.
    if (format.fontItalic())
        return colour == "#008b8b" && format.fontWeight() != QFont::Bold ? QChar('~') : QChar('?');
    // An unlisted colour falls back to '?', which toUpper() leaves unchanged.
    const QChar letter = letters.value(colour, '?');
    return format.fontWeight() == QFont::Bold ? letter.toUpper() : letter;
}

static QString renderLine(const QTextBlock &block)
{
    // Starting from dots means characters outside all format ranges read as untouched.
    QString out(block.text().size(), '.');
    for (const QTextLayout::FormatRange &range : block.layout()->formats()) {
        for (int i = range.start; i < range.start + range.length; ++i)
            out[i] = formatCode(range.format);
    }
    return out;
}

static QString highlight(const MakeHighlighter &make, const QString &line)
{
    QTextDocument document;
    document.setPlainText(line);
    ZLVRuleHighlighter *highlighter = make(&document);
    // QSyntaxHighlighter puts off its first pass to the event loop, which does not run here.
    // Without this direct call the layout would have no formats to read.
    highlighter->rehighlight();
    // Only the first block is rendered, so a test line must not contain a line break.
    return renderLine(document.firstBlock());
}

static MakeHighlighter python()
{
    return [](QTextDocument *doc) { return new ZLVPythonHighlighter(doc); };
}

// A missing name list and an empty one are different cases: with none, ABS( is coloured as a call
// in formula mode, with an empty list just its bracket is.
static MakeHighlighter formula(bool formula_mode, std::optional<QStringList> names = std::nullopt)
{
    return [=](QTextDocument *doc) { return new ZLVHighlighter(doc, formula_mode, names); };
}

static MakeHighlighter sql()
{
    return [](QTextDocument *doc) { return new ZLVSQLHighlighter(doc); };
}

// Qt Test pairs slots by name: tokenClasses_data() fills the table and tokenClasses() then runs
// once per row.
class tst_Highlighters : public QObject
{
    Q_OBJECT

private slots:
    void tokenClasses_data();
    void tokenClasses();
    void ruleCounts_data();
    void ruleCounts();
    void blockState();
    void tripleStringFlagChangesNothing();
    void functionNamesAreLiteral();
};

void tst_Highlighters::tokenClasses_data()
{
    QTest::addColumn<MakeHighlighter>("make");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("expected");

    // Python
    QTest::newRow("py def name") << python() << "def area(r):" << "ggg.rrrra.a.";
    QTest::newRow("py class name") << python() << "class Foo(Base):" << "ggggg.rrra....a.";
    QTest::newRow("py keyword in string") << python() << "x = 'for'" << "..r.ddddd";
    // The '#' wins over the quotes: the opening quote and 'a' keep the string colour, and
    // everything from '#' on, closing quote included, turns into comment.
    QTest::newRow("py hash in string starts comment") << python() << "s = 'a#b'" << "..r.dd~~~";
    QTest::newRow("py digit in comment") << python() << "# step 2" << "~~~~~~~g";
    // Without a closing quote just the quote character is coloured; abc stays untouched.
    QTest::newRow("py unterminated string") << python() << "print('abc" << ".....ad...";
    QTest::newRow("py triple quotes") << python() << R"(s = """doc""")" << "..r.ddddddddd";
    // The sign belongs to the number when it directly follows the x, but in the next row, after a
    // blank, the minus is an operator and the digit alone is green.
    QTest::newRow("py sign joins number") << python() << "x+1" << ".gg";
    QTest::newRow("py minus after blank") << python() << "x = -1" << "..r.rg";
    QTest::newRow("py whole words only")
        << python() << "format myself self_ self True true __peg_parser__"
        << "....................gggg.gggg......gggggggggggggg";
    QTest::newRow("py hex and exponent") << python() << "self.x = 0x1F + 1.5e-3"
                                         << "gggg...r.gggg.r.gggggg";
    QTest::newRow("py operators and braces") << python() << "a[i] //= {b}"
                                             << ".a.a.rrr.a.a";

    // Formulas and filters
    QTest::newRow("filter greedy column") << formula(false) << "col[A] + x + col[B]"
                                          << "cccccccrcccrccccccc";
    // The column colour reaches from the first col[ to the last ], blanks included, and the
    // operators, the 30 and the word inside that span show through in their own colours.
    QTest::newRow("filter comparison")
        << formula(false) << "col[Age] > 30 and col[City] == 'Paris'"
        << "cccccccccrcggcrrrcccccccccc.rr.ggggggg";
    QTest::newRow("filter word operators") << formula(false) << "AND true false and or True False"
                                           << "...............rrr.rr.rrrr.rrrrr";
    QTest::newRow("filter lone equals") << formula(false) << "a = b" << ".....";
    // The same text in formula mode would colour the name and the placeholder; here just the two
    // brackets are.
    QTest::newRow("filter no formula rules") << formula(false) << "ABS(___x___)"
                                             << "...m.......m";
    QTest::newRow("formula upper-case calls") << formula(true) << "ABS(x) + STR.LEN(y) + Abs(z)"
                                              << "mmmm.m.r.mmmmmmmm.m.r....m.m";
    QTest::newRow("formula placeholder") << formula(true) << "ROUND(___Number___, 2)"
                                         << "mmmmmmRRRRRRRRRRRR..gm";
    // The placeholder match is greedy: it runs from the first ___ to the last, so the comma and
    // blank between the two are red as well, 7 + 2 + 7 = 16 characters.
    QTest::newRow("formula two placeholders") << formula(true) << "F(___a___, ___b___)"
                                              << "mmRRRRRRRRRRRRRRRRm";
    // The dot in a listed name stands for itself, so MYXFN is not taken for MY.FN.
    QTest::newRow("formula listed names")
        << formula(true, QStringList{"ABS", "MY.FN"}) << "ABS(1) + MYXFN(2) + MY.FN(3)"
        << "mmmmgm.r......mgm.r.mmmmmmgm";
    QTest::newRow("formula empty name list") << formula(true, QStringList{}) << "ABS(1)"
                                             << "...mgm";

    // SQL
    QTest::newRow("sql keyword forms") << sql() << "SELECT Select select sElect"
                                       << "DDDDDD.DDDDDD.DDDDDD.......";
    // Two-word keywords match in upper case, lower case, or with just the first letter of the
    // first word raised; "Order By" matches none of these.
    QTest::newRow("sql two-word keywords") << sql() << "ORDER BY Order by order by Order By"
                                           << "DDDDDDDD.DDDDDDDD.DDDDDDDD.........";
    QTest::newRow("sql two blanks") << sql() << "GROUP  BY" << ".........";
    QTest::newRow("sql whole words") << sql() << "SELECTED my_from IN2" << "....................";
    QTest::newRow("sql string over keyword") << sql() << "'select'" << "rrrrrrrr";
    // As with '#' in Python, the comment marker is honoured inside quotes and swallows the closing
    // one.
    QTest::newRow("sql comment inside string") << sql() << "'a--b'" << "rr~~~~";
    QTest::newRow("sql number in double quotes") << sql() << "\"x 42 y\"" << "mmmrrmmm";
    // Unlike the Python comment row, digits do not show through an SQL comment.
    QTest::newRow("sql number in comment") << sql() << "-- 42" << "~~~~~";
    // The '!' stays plain and '=' is coloured by itself.
    QTest::newRow("sql not-equal") << sql() << "a != b" << "...A..";
    QTest::newRow("sql operators") << sql() << "SELECT * FROM t WHERE a <> 1 // 2 % 3"
                                   << "DDDDDD.A.DDDD...DDDDD...AA.r.AA.r.A.r";
    QTest::newRow("sql brackets") << sql() << "(a) [b] {c}" << "Y.Y........";
    QTest::newRow("sql unterminated quote") << sql() << "x = 'abc" << "..A.....";
}

void tst_Highlighters::tokenClasses()
{
    QFETCH(MakeHighlighter, make);
    QFETCH(QString, line);
    QFETCH(QString, expected);
    QCOMPARE(highlight(make, line), expected);
}

// The counts pin how rules are put together. Formula mode with an empty list has one more than a
// filter (26 against 25), each listed name adds one (26 + 3 = 29), and leaving the list out gives
// 27. Adding or dropping a rule means changing these numbers.
void tst_Highlighters::ruleCounts_data()
{
    QTest::addColumn<MakeHighlighter>("make");
    QTest::addColumn<int>("count");
    QTest::newRow("python") << python() << 78;
    QTest::newRow("filter") << formula(false) << 25;
    QTest::newRow("formula, no names") << formula(true) << 27;
    QTest::newRow("formula, empty names") << formula(true, QStringList{}) << 26;
    QTest::newRow("formula, three names") << formula(true, QStringList{"A", "B", "C"}) << 29;
    QTest::newRow("filter ignores names") << formula(false, QStringList{"A"}) << 25;
    QTest::newRow("sql") << sql() << 152;
}

void tst_Highlighters::ruleCounts()
{
    QFETCH(MakeHighlighter, make);
    QFETCH(int, count);
    QTextDocument document;
    ZLVRuleHighlighter *highlighter = make(&document);
    QCOMPARE(highlighter->rules.size(), count);
    // A regular expression with a syntax error matches nothing, so a broken rule could otherwise
    // go unnoticed.
    for (const HighlightingRule &rule : std::as_const(highlighter->rules))
        QVERIFY2(rule.pattern.isValid(), qPrintable(rule.pattern.pattern()));
}

void tst_Highlighters::blockState()
{
    QTextDocument document;
    document.setPlainText("x = 1\n\ny = 2");
    // The 7 is a marker set before highlighting: it survives because the empty block is left
    // alone, while the blocks with text end up at 0.
    document.findBlockByNumber(1).setUserState(7);
    auto *highlighter = new ZLVPythonHighlighter(&document);
    highlighter->rehighlight();
    QCOMPARE(document.findBlockByNumber(0).userState(), 0);
    QCOMPARE(document.findBlockByNumber(1).userState(), 7);
    QVERIFY(document.findBlockByNumber(1).layout()->formats().isEmpty());
    QCOMPARE(document.findBlockByNumber(2).userState(), 0);
}

void tst_Highlighters::tripleStringFlagChangesNothing()
{
    const QString text = "def f():\n    \"\"\"Doc 'x'\n    more 1\n    \"\"\"\n    return self";
    // Indexed by the flag itself: false fills element 0, true element 1.
    QStringList rendered[2];
    for (bool flag : {false, true}) {
        QTextDocument document;
        document.setPlainText(text);
        auto *highlighter = new ZLVPythonHighlighter(&document, flag);
        highlighter->rehighlight();
        QCOMPARE(highlighter->highlight_triple_string, flag);
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
            rendered[flag].append(renderLine(block));
    }
    QCOMPARE(rendered[1], rendered[0]);
    // Inside the docstring just the digit is coloured, which shows that no string state is carried
    // from line to line.
    QCOMPARE(rendered[0].at(2), ".........g");
}

void tst_Highlighters::functionNamesAreLiteral()
{
    // A name that would be a catastrophic pattern if used as one.
    const QString evil = "(a+)+$";
    // The final '!' makes a match fail at the end, the case in which nested repeats backtrack
    // exponentially. All 41 characters must come out untouched.
    QCOMPARE(highlight(formula(true, QStringList{evil}), QString(40, 'a') + "!"),
             QString(41, '.'));
    // "A.B" must not match AxB, and "[X", an invalid pattern if taken raw, must do no harm to the
    // others; its own text stays plain up to the bracket.
    QCOMPARE(highlight(formula(true, QStringList{"A.B", "[X"}), "AxB(1) A.B(1) [X(2)"),
             "...mgm.mmmmgm...mgm");
}

// The class is local to this source file, so this function is the way to get an instance. The
// object has no parent and passes to the caller.
QObject *create_tst_highlighters()
{
    return new tst_Highlighters;
}

#include "tst_highlighters.moc"
