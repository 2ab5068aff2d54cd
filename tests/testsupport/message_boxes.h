/*
 * Picks the message boxes out of a script's requests, keeping their order, and searches them by
 * title.
 */
#pragma once

// The message boxes a test's modal script has answered, as "title|text".

#include "foundation/modalseam.h"

#include <QStringList>

inline QStringList boxes(const ModalScript &script)
{
    QStringList texts;
    for (const ModalSeam::Request &request : script.requests()) {
        if (request.kind == ModalSeam::Kind::MessageBox)
            texts << request.title + QLatin1Char('|') + request.text;
    }
    return texts;
}

inline bool has_box(const ModalScript &script, const QString &title)
{
    for (const QString &box : boxes(script)) {
        // The separator belongs to the prefix, so the title "Save" finds "Save|Done" but not "Save
        // as|Done".
        if (box.startsWith(title + QLatin1Char('|')))
            return true;
    }
    return false;
}
