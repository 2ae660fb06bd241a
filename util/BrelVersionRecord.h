#pragma once

#include <QString>

#include <cstdint>

// The four numbers of a file's version record; the running executable for an empty name.
// False, and the numbers untouched, for a file without one.
bool BrelGetFileVersion(const QString& fileName, std::int32_t& major, std::int32_t& minor, std::int32_t& release,
                        std::int32_t& build);
// "1.02.03.0004"; empty for a file without a version record.
QString BrelFileVersionText(const QString& fileName);
