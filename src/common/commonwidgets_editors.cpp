/*
 * Two plain text editors for code that share a font setup and each attach a highlighter to their
 * document. The Python editor also intercepts Return, Tab, Backspace, Home and End: a key it
 * handles itself returns at once, and the others reach the base class at the end of the handler.
 * The SQL editor leaves the keys to the base class.
 */
#include "common/commonwidgets_editors.h"

#include "common/commonwidgets_highlighters.h"

#include <QKeyEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

static constexpr int INDENT_WIDTH = 4;

// Monospaced, a few points larger than the default, and never wrapped.
static void setupCodeFont(QPlainTextEdit *editor, int increment_size)
{
    // The change is relative to the document's current default font: 9 points with an increment of
    // 6 give 15. A second call would enlarge it again.
    QFont font = editor->document()->defaultFont();
    font.setFamily(QStringLiteral("Courier New"));
    // Where Courier New is missing, the fallback must still be monospaced.
    font.setStyleHint(QFont::TypeWriter);
    font.setWeight(QFont::Medium);
    font.setPointSize(font.pointSize() + increment_size);
    editor->document()->setDefaultFont(font);
    editor->setWordWrapMode(QTextOption::NoWrap);
}

ZLVCodeTextEdit::ZLVCodeTextEdit(QWidget *parent, bool highlight_triple_string)
    : QPlainTextEdit(parent)
    , arr_indent_keywords({"def ", "if ", "else", "elif ", "for ", "try:", "except:", "finally:"})
{
    setupCodeFont(this, 6);
    highlighter = new ZLVPythonHighlighter(document(), highlight_triple_string);
}

void ZLVCodeTextEdit::keyPressEvent(QKeyEvent *event)
{
    QTextCursor cursor = textCursor();
    // Line, stripped and indent describe the line as it was before the key acts; Return relies on
    // this, as the cursor is on the new line afterwards.
    const QString line = cursor.block().text();
    qsizetype firstNonSpace = 0;
    while (firstNonSpace < line.size() && line.at(firstNonSpace).isSpace())
        ++firstNonSpace;
    const QString stripped = line.mid(firstNonSpace);
    const qsizetype indent = firstNonSpace;

    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Return inside a line is an ordinary line break without added indentation.
        if (!cursor.atBlockEnd())
            break;
        QPlainTextEdit::keyPressEvent(event);
        // Keywords with a trailing blank match whole words: "if " does not match "iffy = 1". The
        // loop stops at the first hit, so a line adds one level at most.
        for (const QString &keyword : std::as_const(arr_indent_keywords)) {
            if (stripped.startsWith(keyword)) {
                insertPlainText(QString(INDENT_WIDTH, QLatin1Char(' ')));
                break;
            }
        }
        // Copies the old indentation on top of the new level: after "    if x:" the next line gets
        // 4 + 4 = 8 blanks. A line that begins with a tab carries nothing over.
        if (line.startsWith(QLatin1Char(' ')))
            insertPlainText(QString(indent, QLatin1Char(' ')));
        return;
    case Qt::Key_Tab:
        insertPlainText(QString(INDENT_WIDTH, QLatin1Char(' ')));
        return;
    case Qt::Key_Backspace: {
        // A whole level goes only when the four characters before the cursor are blanks on a
        // blank line; anything else (a selection, the cursor near the line start) is one ordinary
        // Backspace, so the line break and the previous line are never touched.
        const int column = cursor.positionInBlock();
        const bool removeLevel = stripped.isEmpty() && indent >= INDENT_WIDTH
                                 && !cursor.hasSelection() && column >= INDENT_WIDTH
                                 && line.mid(column - INDENT_WIDTH, INDENT_WIDTH)
                                        == QString(INDENT_WIDTH, QLatin1Char(' '));
        if (!removeLevel)
            break;
        // With 8 blanks and the cursor at column 6, the blanks at columns 2 to 5 go and 4 remain.
        // The edit block makes this one undo step.
        cursor.beginEditBlock();
        cursor.movePosition(QTextCursor::Left, QTextCursor::KeepAnchor, INDENT_WIDTH);
        cursor.removeSelectedText();
        cursor.endEditBlock();
        setTextCursor(cursor);
        return;
    }
    case Qt::Key_Home:
        // textCursor() returned a copy, so the move shows only after setTextCursor. MoveAnchor
        // drops any selection.
        cursor.movePosition(QTextCursor::StartOfLine, QTextCursor::MoveAnchor);
        setTextCursor(cursor);
        return;
    case Qt::Key_End:
        cursor.movePosition(QTextCursor::EndOfLine, QTextCursor::MoveAnchor);
        setTextCursor(cursor);
        return;
    default:
        break;
    }
    QPlainTextEdit::keyPressEvent(event);
}

// ---------------------------------------------------------------------------------------------

ZLVSQLTextEdit::ZLVSQLTextEdit(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setupCodeFont(this, 3);
    highlighter = new ZLVSQLHighlighter(document());
}
