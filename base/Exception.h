#pragma once

#include <stdexcept>
#include <string>

// The general exception of the program; its text is shown to the user as it stands.
class Exception : public std::runtime_error
{
public:
    explicit Exception(const std::string& message)
        : std::runtime_error(message)
    {
    }

    std::string Message() const { return what(); }
};
