// The .xlsx reader on a workbook given as a zip archive or as its parts (see fuzz_support.h).
#include "fuzz_support.h"

#include "zelvorantcore/engine/readers/local_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    try {
        read_xlsx_file(fuzz::write_zip_input(QStringLiteral("input.xlsx"), data, size));
    } catch (const ZLVError &) {
    }
    return 0;
}
