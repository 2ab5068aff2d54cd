#pragma once

// Shared by the fuzz targets: each feeds its input to one reader as a file, or to the
// expression compiler as text. A failure the reader reports (ZLVError and its kinds) is the
// expected answer to bad input; anything else escaping, a crash or a hang is a finding.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Once per process: the Qt application object and a scratch folder.
void init();

// A file in the scratch folder holding the input, under the given name.
QString write_input(const QString &file_name, const uint8_t *data, size_t size);

// For the zip-based formats: an input starting "PK" is written as it is; any other input lists
// the archive's entries, each one opened by a line "@@ <name>" and running to the next such
// line, and is written as a zip archive of them. Throws ZLVError when no archive can be made.
QString write_zip_input(const QString &file_name, const uint8_t *data, size_t size);

} // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
