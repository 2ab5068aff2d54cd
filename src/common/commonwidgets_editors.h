#pragma once

#include <QPlainTextEdit>
#include <QStringList>

class ZLVPythonHighlighter;
class ZLVSQLHighlighter;

// Python code editor: monospaced, no wrapping, Python highlighting; Return keeps and deepens
// indentation, Tab inserts four blanks, Backspace removes a whole indentation level of blanks,
// Home/End go to the start/end of the line.
class ZLVCodeTextEdit : public QPlainTextEdit
{
    Q_OBJECT

public:
    // The editor owns nothing but Qt children; the highlighter belongs to the document.
    explicit ZLVCodeTextEdit(QWidget *parent, bool highlight_triple_string = false);

    // Line beginnings after which the next line gets one more level.
    QStringList arr_indent_keywords;
    ZLVPythonHighlighter *highlighter = nullptr;

protected:
    void keyPressEvent(QKeyEvent *event) override;
};

// SQL editor: monospaced, no wrapping, SQL highlighting; keys as in a plain text editor.
class ZLVSQLTextEdit : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit ZLVSQLTextEdit(QWidget *parent);

    ZLVSQLHighlighter *highlighter = nullptr;
};
