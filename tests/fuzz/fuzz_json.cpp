// The JSON reader on any bytes.
#include "fuzz_support.h"

#include "zelvorantcore/engine/readers/local_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    try {
        read_json_file(fuzz::write_input(QStringLiteral("input.json"), data, size));
    } catch (const ZLVError &) {
    }
    return 0;
}
