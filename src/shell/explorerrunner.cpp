/*
 * Installs the function behind DialogExplorer: a request becomes a task, the explorer runs modally
 * over the asking parent, and an accepted result is handed back field by field as the answer.
 */
#include "explorerrunner.h"

#include "foundation/modalseam.h"

#include "dialogs/dialogexplorer.h"
#include "explorer/browserdefs.h"
#include "explorer/browserdialogs.h"

void install_explorer_runner()
{
    DialogExplorer::install([](QWidget *parent, const DialogExploreRequest &request)
                                -> std::optional<DialogExploreAnswer> {
        auto task = std::make_shared<Explore2Task>(request.select_input ? Explore2Mode::SELECT_PATH
                                                                        : Explore2Mode::SAVE,
                                                   request.ok_button_text, request.region);
        // A new explorer for every browse, parented to the dialog that asked.
        Exp2Dialog dialog(parent, task);
        // An accepted dialog without a result counts as a cancel, so the dereference below has a
        // value to read.
        if (ModalSeam::exec(&dialog) != QDialog::Accepted || !dialog.explore2_result)
            return std::nullopt;
        const Explore2Result &result = *dialog.explore2_result;
        return DialogExploreAnswer{result.conn_conf, result.region, result.node, result.eng_conf,
                                   result.sampling_settings};
    });
}
