// The worksheet file reader on an archive given as a zip archive or as its entries (see
// fuzz_support.h): with its data, and its configuration alone.
#include "fuzz_support.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/sheets/wsfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    try {
        const QString path = fuzz::write_zip_input(QStringLiteral("input") + QLatin1String(CoreDef::APP_FILE_TYPE),
                                                   data, size);
        try {
            read_worksheet_file(path, true);
        } catch (const ZLVError &) {
        }
        read_worksheet_file_config(path);
    } catch (const ZLVError &) {
    }
    return 0;
}
