// The CSV reader on any bytes.
#include "fuzz_support.h"

#include "zelvorantcore/engine/readers/local_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    try {
        read_csv_file(fuzz::write_input(QStringLiteral("input.csv"), data, size));
    } catch (const ZLVError &) {
    }
    return 0;
}
