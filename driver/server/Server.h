#pragma once

#include "driver/devices/Devices.h"
#include "driver/system/Log.h"
#include "driver/system/Mutex.h"
#include "platform/machine/SeqPacketSocket.h"
#include "platform/machine/UniqueFd.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <mutex>
#include <vector>

namespace corbenix {

// Serves the devices on a listening socket until told to stop (a Stop request, SIGTERM or
// SIGINT): one connection per handle, one reply per request, notices to subscribers after
// every change. Peers of another user are turned away at the door. Volume I/O runs on the
// devices' workers; this thread only answers, so a query never waits behind a read.
class Server
{
public:
    // Handles one client process may hold at once; a client past it gets "too many open files".
    static constexpr int kMaxHandlesPerClient = 256;

    Server(Devices& devices, Log& log, machine::UniqueFd listening);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Returns when told to stop, once every request under way is answered; nothing is
    // accepted after.
    void run();

private:
    struct Connection;
    void accept();
    void serve(Connection& c);
    void finishIo();
    void beginStop(bool force);
    void settleStop(const std::string& busy);
    // Sends the stop's reply to who waits for it (who asked by force only if `forcedToo`);
    // true while some still wait.
    bool answerStopWaiters(const Response& response, bool forcedToo);
    void drop(int fd);
    void notifySubscribers();
    void pauseAccepting();
    void resumeAccepting();
    void watch(int fd, bool on);

    Devices& m_devices;
    Log& m_log;
    machine::UniqueFd m_listening;
    machine::UniqueFd m_epoll;
    machine::UniqueFd m_signals;
    machine::UniqueFd m_ioDone; // an eventfd the workers ring when a request's I/O is over
    std::map<int, std::unique_ptr<Connection>> m_connections;
    std::map<pid_t, int> m_handlesOf; // open connections per client process
    Mutex m_finishedMutex;
    std::vector<int> m_finished GUARDED_BY(m_finishedMutex); // connections whose I/O is over, by the workers
    int m_inFlight = 0; // requests' I/O and a stop's round, under way on other threads
    struct StopWaiter
    {
        int fd;
        bool force;
    };
    std::vector<StopWaiter> m_stopWaiters; // connections that asked to stop, in order
    std::optional<std::string> m_stopOutcome GUARDED_BY(m_finishedMutex); // a stop's round is over: the drives in use
    bool m_stopUnderWay = false;
    bool m_stopForced = false;
    // One receive buffer serves every connection: requests are read one at a time.
    machine::MessageBuffer m_buffer;
    bool m_stopping = false;
    bool m_acceptPaused = false;
    std::chrono::steady_clock::time_point m_acceptAgain;
};

} // namespace corbenix
