#pragma once

// Where Tab moves the focus, for the tests of a form's Tab order.
#include <QWidget>

#include <functional>

// Whether `widget` is shown in its window: hidden widgets stay in the focus chain but Tab skips them.
inline bool shown_in_window(QWidget *widget)
{
    return widget->isVisibleTo(widget->window());
}

// The next widget after `from` that takes Tab focus and that `counts`; `from` itself when the
// chain comes round to it.
inline QWidget *next_tab_stop(QWidget *from, const std::function<bool(QWidget *)> &counts = shown_in_window)
{
    QWidget *next = from->nextInFocusChain();
    while (next != from && (!(next->focusPolicy() & Qt::TabFocus) || !counts(next)))
        next = next->nextInFocusChain();
    return next;
}
