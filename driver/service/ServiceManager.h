#pragma once

#include <string>

namespace corbenix {

// The service manager that started this process (systemd, with Type=notify), told when the
// service answers and when it is stopping. Nothing happens where none is listening.
class ServiceManagerNotice
{
public:
    // Takes NOTIFY_SOCKET out of the environment, so that the drives' helpers, which are our
    // children, cannot speak for the service.
    ServiceManagerNotice();
    void ready(const std::string& status) const;
    void stopping() const;

private:
    void send(const std::string& message) const;

    std::string m_socket;
};

// Whether `corbenix start` goes through the user's service manager: the default machine, a
// systemd user instance that answers, and the corbenix unit loaded in it to run this program.
bool userUnitAvailable();
// Starts the user unit and waits until it serves; false with the manager's words in `why`.
bool startUserUnit(std::string& why);

} // namespace corbenix
