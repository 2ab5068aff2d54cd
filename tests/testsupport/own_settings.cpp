// Linked into every test program that reaches the client's settings: each process keeps its
// "app.conf" in its own temporary folder, so a setting one test program changes never reaches
// another (they all lie in one build folder), and no app.conf beside the built programs reaches
// the tests.
#include "foundation/appsettings.h"
#include "zelvorantcore/base/core_def.h"

#include <QCoreApplication>

static void use_own_settings()
{
    appsettings_glbl().use_config_dir(CoreDef::TEMP_FOLDER());
}
Q_COREAPP_STARTUP_FUNCTION(use_own_settings)
