/*
 * Forwards explorer requests to a single replaceable runner held in a function-local static, which
 * is built on first use and starts empty.
 */
#include "dialogexplorer.h"

#include "foundation/alertbox.h"

namespace {

DialogExplorer::Runner &installed()
{
    static DialogExplorer::Runner runner;
    return runner;
}

} // namespace

std::optional<DialogExploreAnswer> DialogExplorer::run(QWidget *parent, const DialogExploreRequest &request)
{
    if (!installed()) {
        MsgBox box(parent);
        box.error(QStringLiteral("The data explorer cannot be opened here."));
        return std::nullopt;
    }
    return installed()(parent, request);
}

DialogExplorer::Runner DialogExplorer::install(Runner runner)
{
    // Handing back the old runner lets a caller restore it later.
    return std::exchange(installed(), std::move(runner));
}
