#include "common/commonwidgets_editors.h"
#include "common/commonwidgets_highlighters.h"

#include <QApplication>
#include <QTest>
#include <QTextCursor>

// Editor contents are written with '|' for the cursor and '^' for the selection's anchor.
static void setMarkedText(QPlainTextEdit *editor, QString marked)
{
    const qsizetype anchorMark = marked.indexOf('^');
    qsizetype position = marked.indexOf('|');
    qsizetype anchor = position;
    if (anchorMark >= 0) {
        anchor = anchorMark < position ? anchorMark : anchorMark - 1;
        position = anchorMark < position ? position - 1 : position;
    }
    marked.remove('^');
    marked.remove('|');
    editor->setPlainText(marked);
    QTextCursor cursor(editor->document());
    cursor.setPosition(int(anchor));
    cursor.setPosition(int(position), QTextCursor::KeepAnchor);
    editor->setTextCursor(cursor);
}

static QString markedText(const QPlainTextEdit *editor)
{
    QString text = editor->toPlainText();
    const QTextCursor cursor = editor->textCursor();
    const int position = cursor.position();
    const int anchor = cursor.anchor();
    if (anchor > position)
        text.insert(anchor, '^');
    text.insert(position, '|');
    if (anchor < position)
        text.insert(anchor, '^');
    return text;
}

class tst_CodeEditors : public QObject
{
    Q_OBJECT

private slots:
    void keys_data();
    void keys();
    void sqlEditorKeepsPlainKeys();
    void fonts();
    void highlightersAttached();
};

void tst_CodeEditors::keys_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<QString>("after");

    const Qt::KeyboardModifiers none = Qt::NoModifier;
    // Return: indentation.
    QTest::newRow("return after indented if") << "    if x:|" << int(Qt::Key_Return) << none
                                              << "    if x:\n        |";
    QTest::newRow("return after if") << "if x:|" << int(Qt::Key_Return) << none << "if x:\n    |";
    QTest::newRow("return after tab-indented for") << "\tfor i in y:|" << int(Qt::Key_Return)
                                                   << none << "\tfor i in y:\n    |";
    QTest::newRow("return keeps indentation") << "    x = 1|" << int(Qt::Key_Return) << none
                                              << "    x = 1\n    |";
    QTest::newRow("return on empty line") << "|" << int(Qt::Key_Return) << none << "\n|";
    QTest::newRow("return after except with type")
        << "    except ValueError:|" << int(Qt::Key_Return) << none
        << "    except ValueError:\n    |";
    QTest::newRow("return after bare except") << "except:|" << int(Qt::Key_Return) << none
                                              << "except:\n    |";
    QTest::newRow("return after else prefix") << "elsewhere = 1|" << int(Qt::Key_Return) << none
                                              << "elsewhere = 1\n    |";
    QTest::newRow("return inside line") << "    if x:| y" << int(Qt::Key_Return) << none
                                        << "    if x:\n| y";
    QTest::newRow("keypad enter") << "if x:|" << int(Qt::Key_Enter)
                                  << Qt::KeyboardModifiers(Qt::KeypadModifier) << "if x:\n    |";
    // Tab.
    QTest::newRow("tab inserts blanks") << "a|b" << int(Qt::Key_Tab) << none << "a    |b";
    QTest::newRow("tab replaces selection") << "x^abc|y" << int(Qt::Key_Tab) << none
                                            << "x    |y";
    // Backspace.
    QTest::newRow("backspace eight blanks") << "        |" << int(Qt::Key_Backspace) << none
                                            << "    |";
    QTest::newRow("backspace six blanks") << "      |" << int(Qt::Key_Backspace) << none << "  |";
    QTest::newRow("backspace three blanks") << "   |" << int(Qt::Key_Backspace) << none << "  |";
    QTest::newRow("backspace after code") << "    x|" << int(Qt::Key_Backspace) << none
                                          << "    |";
    QTest::newRow("backspace in middle of blanks") << "x\n      |  " << int(Qt::Key_Backspace)
                                                   << none << "x\n  |  ";
    // A blank line with the cursor near its start: one ordinary Backspace, the previous
    // line stays whole.
    QTest::newRow("backspace at column 0 of blank line") << "code\n|    " << int(Qt::Key_Backspace)
                                                         << none << "code|    ";
    QTest::newRow("backspace at column 2 of blank line") << "code\n  |  " << int(Qt::Key_Backspace)
                                                         << none << "code\n |  ";
    QTest::newRow("backspace over selection on blank line")
        << "code\n  ^      |" << int(Qt::Key_Backspace) << none << "code\n  |";
    QTest::newRow("backspace after tabs") << "\t\t\t\t|" << int(Qt::Key_Backspace) << none
                                          << "\t\t\t|";
    // Home and End stay on the line and drop the selection, whatever the modifiers.
    QTest::newRow("home") << "abc\nde|f" << int(Qt::Key_Home) << none << "abc\n|def";
    QTest::newRow("ctrl+home") << "abc\nde|f" << int(Qt::Key_Home)
                               << Qt::KeyboardModifiers(Qt::ControlModifier) << "abc\n|def";
    QTest::newRow("shift+home") << "abc\nd^e|f" << int(Qt::Key_Home)
                                << Qt::KeyboardModifiers(Qt::ShiftModifier) << "abc\n|def";
    QTest::newRow("ctrl+end") << "a|bc\nd" << int(Qt::Key_End)
                              << Qt::KeyboardModifiers(Qt::ControlModifier) << "abc|\nd";
    QTest::newRow("shift+end") << "|a^bc\nd" << int(Qt::Key_End)
                               << Qt::KeyboardModifiers(Qt::ShiftModifier) << "abc|\nd";
    // Other keys as in a plain editor.
    QTest::newRow("letter") << "a|" << int(Qt::Key_B) << none << "ab|";
}

void tst_CodeEditors::keys()
{
    QFETCH(QString, before);
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(QString, after);

    QWidget parent;
    auto *editor = new ZLVCodeTextEdit(&parent);
    setMarkedText(editor, before);
    QCOMPARE(markedText(editor), before);
    QTest::keyClick(editor, Qt::Key(key), modifiers);
    QCOMPARE(markedText(editor), after);
}

void tst_CodeEditors::sqlEditorKeepsPlainKeys()
{
    QWidget parent;
    auto *editor = new ZLVSQLTextEdit(&parent);
    setMarkedText(editor, "    select|");
    QTest::keyClick(editor, Qt::Key_Return);
    QTest::keyClick(editor, Qt::Key_Tab);
    QCOMPARE(markedText(editor), "    select\n\t|");
}

void tst_CodeEditors::fonts()
{
    const QFont oldFont = QApplication::font();
    QFont font = oldFont;
    font.setPointSize(9);
    QApplication::setFont(font);

    QWidget parent;
    auto *code = new ZLVCodeTextEdit(&parent);
    auto *sql = new ZLVSQLTextEdit(&parent);
    QApplication::setFont(oldFont);

    for (QPlainTextEdit *editor : {static_cast<QPlainTextEdit *>(code),
                                   static_cast<QPlainTextEdit *>(sql)}) {
        const QFont editorFont = editor->document()->defaultFont();
        QCOMPARE(editorFont.family(), "Courier New");
        QCOMPARE(editorFont.weight(), QFont::Medium);
        QCOMPARE(editor->wordWrapMode(), QTextOption::NoWrap);
    }
    QCOMPARE(code->document()->defaultFont().pointSize(), 15);
    QCOMPARE(sql->document()->defaultFont().pointSize(), 12);
}

void tst_CodeEditors::highlightersAttached()
{
    QWidget parent;
    auto *code = new ZLVCodeTextEdit(&parent, true);
    auto *sql = new ZLVSQLTextEdit(&parent);
    QVERIFY(code->highlighter);
    QCOMPARE(code->highlighter->document(), code->document());
    QCOMPARE(code->highlighter->parent(), code->document());
    QVERIFY(code->highlighter->highlight_triple_string);
    QCOMPARE(code->arr_indent_keywords.size(), 8);
    QVERIFY(sql->highlighter);
    QCOMPARE(sql->highlighter->document(), sql->document());
}

QObject *create_tst_codeeditors()
{
    return new tst_CodeEditors;
}

#include "tst_codeeditors.moc"
