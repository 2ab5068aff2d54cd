#pragma once

#include "zelvorantcore/sheets/steps.h"

#include <QString>

class WSTab;

// The user's consent before code that came with a worksheet file runs: asked once when the file
// opens, and again before a command takes code not yet allowed to a Cloud Worker. Owned by its
// page, asked through it. GUI thread only.
class CodeConsent
{
public:
    explicit CodeConsent(WSTab &page);
    CodeConsent(const CodeConsent &) = delete;
    CodeConsent &operator=(const CodeConsent &) = delete;

private:
    friend class WSTab;

    bool _check_untrusted_code(bool replay);
    bool _code_may_leave(const StepList &recipe, const QString &command);

    WSTab &_page;
};
