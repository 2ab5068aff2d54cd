// The consent before code that came with a worksheet file runs here or leaves for a Cloud
// Worker.
#include "codeconsent.h"

#include "sheetpage.h"

#include "sheetrules.h"

#include "zelvorantcore/sheetmgr/wsm.h"

// Keeps a reference, so the page must outlive this object.
CodeConsent::CodeConsent(WSTab &page)
    : _page(page)
{
}

// True only when the user agreed and the replay was started. False covers a recipe with nothing to
// ask about, a refusal, and consent without replay, so it must not be read as a refusal.
bool CodeConsent::_check_untrusted_code(bool replay)
{
    const StepList recipe = _page.wsm->ws->step_list;
    if (!has_untrusted_code_step(recipe))
        return false;
    const auto answer = _page.alertbox->question(
        QStringLiteral("This worksheet file runs Python code, SQL or user-defined functions in its steps.\n\nRun its code "
                       "only if you trust where the file came from. Run the code now?"),
        {.title = QStringLiteral("Run code from this worksheet?"),
         .buttons = MsgBox::Yes | MsgBox::No,
         .default_button = MsgBox::No});
    // Anything but an explicit Yes counts as a refusal, and No is the default button.
    if (answer != MsgBox::Yes) {
        _page.show_status_bar(QStringLiteral("The worksheet's code steps were not run."));
        return false;
    }
    // The consent is recorded before the replay starts, and for the same list the user was asked
    // about.
    trust_code_steps(recipe);
    if (!replay)
        return false;
    _page._run_step_list(sheetrules::without_load_steps(recipe), {.reset_steps = true});
    return true;
}

bool CodeConsent::_code_may_leave(const StepList &recipe, const QString &command)
{
    // With nothing to ask about, the command goes ahead without a question.
    if (!has_untrusted_code_step(recipe))
        return true;
    const auto answer = _page.alertbox->question(
        QStringLiteral("This worksheet file runs Python code, SQL or user-defined functions in its steps, and you have not "
                       "allowed that code to run.\n\n%1 runs that code or takes it to the Cloud Worker. Run it only if "
                       "you trust where the file came from. Run the code now?")
            .arg(command),
        {.title = QStringLiteral("Run code from this worksheet?"),
         .buttons = MsgBox::Yes | MsgBox::No,
         .default_button = MsgBox::No});
    if (answer != MsgBox::Yes) {
        // The refusal stops a command the user started, so it is told in a pop-up, flagged as a
        // user error, and not just in the status bar.
        _page.popup_error(QStringLiteral("%1 did not start, and nothing was sent: the worksheet's code steps run only once "
                                   "you allow them.")
                        .arg(command),
                    {}, QStringLiteral("Code not allowed"), {}, true);
        return false;
    }
    trust_code_steps(recipe);
    return true;
}
