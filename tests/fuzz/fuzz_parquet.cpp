// The engine's own Parquet reader on any bytes, read where they lie: a read past them is a
// finding. It answers bad input by leaving the file to DuckDB's reader (a null frame), or with
// an error where a page is damaged.
#include "fuzz_support.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/engine/readers/parquet_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    try {
        (void)read_parquet_bytes(reinterpret_cast<const char *>(data), size);
    } catch (const ZLVError &) {
    }
    return 0;
}
