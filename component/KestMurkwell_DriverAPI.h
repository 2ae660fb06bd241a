#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The driver interface as the component uses it: the codes, names and record shared with the
// driver (platform/DriverInterface.h), and the driver's form of volume file names.
#include "platform/DriverInterface.h"

// A volume file name as the driver wants it: UNC names under "\??\UNC", names that start
// with one backslash as they are, everything else (drive paths and relative names alike)
// behind "\??\".
inline std::string driverFormOfFileName(std::string_view name)
{
    if (name.size() >= 2 && name[0] == '\\' && name[1] == '\\')
        return std::string("\\??\\UNC").append(name.substr(1));
    if (!name.empty() && name[0] == '\\')
        return std::string(name);
    return std::string("\\??\\").append(name);
}

// The user's form of a name from a query reply: the reverse of driverFormOfFileName.
inline std::string userFormOfFileName(std::string_view name)
{
    if (name.substr(0, 7) == "\\??\\UNC")
        return std::string("\\").append(name.substr(7));
    if (name.substr(0, 4) == "\\??\\")
        return std::string(name.substr(4));
    return std::string(name);
}
