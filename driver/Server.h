#pragma once

#include "driver/Log.h"
#include "driver/Machine.h"
#include "platform/emulated/SeqPacketSocket.h"
#include "platform/emulated/UniqueFd.h"

namespace corbenix {

// Serves the machine on a listening socket until told to stop (a Stop request, SIGTERM or
// SIGINT): one connection per handle, one reply per request, notices to subscribers after
// every change. Peers of another user are turned away at the door.
class Server
{
public:
    Server(Machine& machine, Log& log, win32::emulated::UniqueFd listening);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Returns when stopped; every volume has been released by then.
    void run();

private:
    struct Connection;
    void accept();
    void serve(Connection& c);
    void drop(int fd);
    void notifySubscribers();

    Machine& m_machine;
    Log& m_log;
    win32::emulated::UniqueFd m_listening;
    win32::emulated::UniqueFd m_epoll;
    win32::emulated::UniqueFd m_signals;
    std::map<int, std::unique_ptr<Connection>> m_connections;
    // One receive buffer serves every connection: requests are handled one at a time.
    win32::emulated::MessageBuffer m_buffer;
    bool m_stopping = false;
};

} // namespace corbenix
