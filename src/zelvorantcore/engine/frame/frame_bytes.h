#pragma once

// A frame as bytes, column after column as the engine holds them, for a sample on its way from
// a Cloud Worker: writing and reading it is a copy, where Parquet is an encoding.
#include "dataframe.h"

#include <QByteArray>

QByteArray frame_to_bytes(const DataFrame &df);
// Throws ZLVError when the bytes are not a whole frame.
DataFrame::Ptr frame_from_bytes(const QByteArray &bytes);
