#include "driver/server/Server.h"

#include "driver/system/ErrorText.h"

#include "platform/DriverInterface.h"
#include "platform/Win32Types.h"
#include "platform/machine/SeqPacketSocket.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace corbenix {

using namespace corbenix::protocol;
using machine::MessageBuffer;
using machine::UniqueFd;

struct Server::Connection
{
    UniqueFd fd;
    Session session;
    bool overLimit = false;             // the client holds too many handles already
    Pending pending; // under way; the connection is not read meanwhile
    Op pendingOp = Op::Read;
    bool replyLost = false; // the worker could not send the reply
    bool watched = true;    // in the epoll set
    bool awaitingStop = false; // asked to stop; answered when the folders are settled

    bool busy() const noexcept { return pending || awaitingStop; }
};

namespace {

constexpr int kSendBuffer = 4 << 20;
constexpr auto kSpin = std::chrono::microseconds(100);
// Out of descriptors: new connections wait in the queue this long before accept is tried
// again (or until a connection closes), instead of the loop spinning on a listener that
// stays readable.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// While drive letters wait for their client to end, look this often.
constexpr int kSweepMs = 250;

void addToEpoll(int epoll, int fd)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
}

bool isMount(const Request& request)
{
    return request.op == Op::Ioctl && request.arg0 == CTL_VOLUME_MOUNT;
}

bool sendReply(int fd, Op op, const Response& r)
{
    const ReplyHeader header{kReplyMagic, static_cast<std::uint16_t>(op), 0, r.error, r.arg0, r.arg1};
    // A client that does not take its replies is not waited for.
    return machine::sendParts(fd, {reinterpret_cast<const std::uint8_t*>(&header), sizeof header},
                                      r.payload, MSG_DONTWAIT);
}

} // namespace

Server::Server(Devices& devices, Log& log, UniqueFd listening)
    : m_devices(devices)
    , m_log(log)
    , m_listening(std::move(listening))
    , m_epoll(::epoll_create1(EPOLL_CLOEXEC))
    , m_ioDone(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    , m_buffer(kMaxMessage + 1)
{
    // A change made by a drive's own thread is told to the subscribers at once: the loop is
    // woken as by finished I/O, and finds nothing more to finish.
    m_devices.onChangeByItself([fd = m_ioDone.get()] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    });
    // Stop signals come through here: whoever serves has blocked them in every thread.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    m_signals.reset(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    ::signal(SIGPIPE, SIG_IGN);
    addToEpoll(m_epoll.get(), m_listening.get());
    addToEpoll(m_epoll.get(), m_signals.get());
    addToEpoll(m_epoll.get(), m_ioDone.get());
    // Mount requests bring the volumes' keys in here; they are wiped at once, and meanwhile
    // kept out of swap.
    ::mlock(m_buffer.data(), m_buffer.capacity());
}

Server::~Server()
{
    m_devices.onChangeByItself(nullptr); // its eventfd goes with it
    ::munlock(m_buffer.data(), m_buffer.capacity());
}

void Server::run()
{
    epoll_event events[64];
    auto lastWork = std::chrono::steady_clock::now() - kSpin;
    bool watchingClients = false;
    auto nextSweep = lastWork;
    while (!m_stopping) {
        // Requests come in bursts (open, query, close, the next device). Looking again for a
        // short while before sleeping saves the wake-up between them, which costs more than
        // the request itself on a virtual machine.
        const auto now = std::chrono::steady_clock::now();
        const bool spinning = now - lastWork < kSpin;
        int timeout = spinning ? 0 : watchingClients ? kSweepMs : -1;
        if (m_acceptPaused) {
            if (now >= m_acceptAgain) {
                resumeAccepting();
            } else {
                const auto wait =
                    std::chrono::duration_cast<std::chrono::milliseconds>(m_acceptAgain - now).count() + 1;
                timeout =
                    timeout < 0 ? static_cast<int>(wait) : std::min<int>(timeout, static_cast<int>(wait));
            }
        }
        const int n = ::epoll_wait(m_epoll.get(), events, 64, timeout);
        if (n > 0)
            lastWork = std::chrono::steady_clock::now();
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_log.line(std::string("epoll failed: ") + errorText(errno));
            break;
        }
        for (int i = 0; i < n && !m_stopping; ++i) {
            const int fd = events[i].data.fd;
            if (fd == m_listening.get()) {
                accept();
            } else if (fd == m_signals.get()) {
                signalfd_siginfo info{};
                while (::read(fd, &info, sizeof info) == sizeof info)
                    m_log.line("stopping on signal " + std::to_string(info.ssi_signo));
                m_stopping = true;
            } else if (fd == m_ioDone.get()) {
                finishIo();
            } else if (auto it = m_connections.find(fd); it != m_connections.end()) {
                if (it->second->busy()) {
                    // A client that sends again, or hangs up, before its reply: heard once
                    // its I/O is over.
                    it->second->watched = false;
                    watch(fd, false);
                } else if ((events[i].events & EPOLLIN) != 0)
                    serve(*it->second);
                else
                    drop(fd);
            }
        }
        // Not on every turn of the loop: the spin between requests would poll each time.
        if (const auto at = std::chrono::steady_clock::now(); at >= nextSweep) {
            watchingClients = m_devices.sweepGoneClients();
            nextSweep = at + std::chrono::milliseconds(kSweepMs);
        }
        if (m_devices.takeChanged())
            notifySubscribers();
    }
    // What the workers still do is finished before the volumes go.
    while (m_inFlight > 0) {
        pollfd p{m_ioDone.get(), POLLIN, 0};
        ::poll(&p, 1, 100);
        finishIo();
    }
    // Stopped by a signal meanwhile: who asked for a stop has it.
    answerStopWaiters({}, true);
    m_connections.clear();
    // Nobody is answered from now on: a client learns so at once, rather than waiting in the
    // queue of a listener nobody accepts on.
    m_listening.reset();
}

void Server::watch(int fd, bool on)
{
    if (on)
        addToEpoll(m_epoll.get(), fd);
    else
        ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void Server::pauseAccepting()
{
    if (m_acceptPaused)
        return;
    m_acceptPaused = true;
    m_acceptAgain = std::chrono::steady_clock::now() + kAcceptPause;
    watch(m_listening.get(), false);
    m_log.line("out of file descriptors with " + std::to_string(m_connections.size()) +
               " connections open; new clients wait");
}

void Server::accept()
{
    UniqueFd fd(::accept4(m_listening.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            pauseAccepting();
        return;
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
        (peer.uid != ::geteuid() && peer.uid != 0)) {
        m_log.line("turned away a client of user " + std::to_string(peer.uid) + " (pid " +
                   std::to_string(peer.pid) + ")");
        return;
    }
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    addToEpoll(m_epoll.get(), fd.get());
    auto c = std::make_unique<Connection>();
    const int raw = fd.get();
    c->fd = std::move(fd);
    c->session.peer = peer.pid;
    int& handles = m_handlesOf[peer.pid];
    c->overLimit = handles >= kMaxHandlesPerClient;
    ++handles;
    if (c->overLimit && handles == kMaxHandlesPerClient + 1)
        m_log.line("pid " + std::to_string(peer.pid) + " holds " + std::to_string(kMaxHandlesPerClient) +
                   " handles; further ones are refused");
    Connection& added = *m_connections.emplace(raw, std::move(c)).first->second;
    // A client sends its first request right behind the connect: it is usually here already.
    serve(added);
}

void Server::serve(Connection& c)
{
    MessageBuffer& buffer = m_buffer;
    // Room for the descriptors a request may carry; whatever came is closed when done.
    iovec part{buffer.data(), buffer.capacity()};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(c.fd.get(), &msg, MSG_TRUNC | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    std::vector<UniqueFd> received = machine::takeDescriptors(msg, n);
    if (n <= 0) {
        drop(c.fd.get());
        return;
    }
    buffer.setSize(std::min(static_cast<std::size_t>(n), buffer.capacity()));
    const auto request =
        static_cast<std::size_t>(n) <= kMaxMessage ? decodeRequest(buffer.message()) : std::nullopt;
    if (!request) {
        // Answer in kind where the header says what was asked, so the client is not left waiting.
        std::uint16_t op = 0;
        if (buffer.message().size() >= 6)
            std::memcpy(&op, buffer.data() + 4, sizeof op);
        const bool known =
            op >= static_cast<std::uint16_t>(Op::Open) && op <= static_cast<std::uint16_t>(Op::AttachBuffer);
        Response refusal;
        refusal.error = win32::ERROR_INVALID_PARAMETER;
        buffer.wipe();
        if (!sendReply(c.fd.get(), known ? static_cast<Op>(op) : Op::Status, refusal))
            drop(c.fd.get());
        return;
    }
    if (request->op == Op::Stop) {
        // Writing out may take a while (a helper with much to write, one that stopped): it
        // runs on the drives' threads while everyone else is answered, and this client hears
        // when it is over.
        c.awaitingStop = true;
        m_stopWaiters.push_back({c.fd.get(), (request->arg0 & kStopForce) != 0});
        if (!m_stopUnderWay)
            beginStop(m_stopWaiters.back().force);
        return;
    }
    if (c.overLimit) {
        buffer.wipe();
        Response refusal;
        refusal.error = win32::ERROR_TOO_MANY_OPEN_FILES;
        sendReply(c.fd.get(), request->op, refusal);
        drop(c.fd.get());
        return;
    }
    const int fd = received.size() == 1 ? received.front().get() : -1;
    Response response = m_devices.handle(c.session, *request, fd);
    buffer.wipe(); // a mount request carried the keys
    if (response.pending) {
        // The worker that finishes the I/O sends the reply at once; this thread then only
        // takes note. Until it has, nothing more is read from this client, so its requests
        // stay in order.
        c.pending = response.pending;
        c.pendingOp = request->op;
        c.replyLost = false;
        ++m_inFlight;
        Connection* busy = &c; // not dropped while its I/O is under way
        const bool mounting = isMount(*request);
        m_devices.start(response.pending, [this, busy, mounting] {
            const Response done = m_devices.complete(busy->session, busy->pending);
            busy->replyLost = !sendReply(busy->fd.get(), busy->pendingOp, done);
            if (busy->replyLost && mounting && done.error == 0)
                m_devices.mountUnanswered(busy->session);
            {
                MutexLock lock(m_finishedMutex);
                m_finished.push_back(busy->fd.get());
            }
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(m_ioDone.get(), &one, sizeof one);
        });
        return;
    }
    if (!sendReply(c.fd.get(), request->op, response)) {
        if (isMount(*request) && response.error == 0)
            m_devices.mountUnanswered(c.session);
        m_log.line("dropped a client that does not take its replies");
        drop(c.fd.get());
    }
}

void Server::beginStop(bool force)
{
    m_stopUnderWay = true;
    m_stopForced = force;
    ++m_inFlight;
    m_devices.takeAllFoldersAway(force, [this](std::string busy) {
        {
            MutexLock lock(m_finishedMutex);
            m_stopOutcome = std::move(busy);
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_ioDone.get(), &one, sizeof one);
    });
}

void Server::settleStop(const std::string& busy)
{
    --m_inFlight;
    m_stopUnderWay = false;
    if (busy.empty()) {
        // Files open on a drive kept the service up unless told otherwise: what they would
        // still write has nowhere to go once the volume is released. None is now.
        m_log.line(m_stopForced ? "stopping on request, by force" : "stopping on request");
        answerStopWaiters({}, true);
        m_stopping = true;
        return;
    }
    m_log.line("refused to stop: files are open on " + busy);
    Response refusal;
    refusal.error = win32::ERROR_DEVICE_IN_USE;
    refusal.payload.assign(busy.begin(), busy.end());
    // Who asked by force while this round was not gets a round of its own.
    const bool forcedLeft = answerStopWaiters(refusal, m_stopForced);
    if (forcedLeft)
        beginStop(true);
}

bool Server::answerStopWaiters(const Response& response, bool forcedToo)
{
    std::vector<StopWaiter> left;
    for (const StopWaiter& w : m_stopWaiters) {
        if (w.force && !forcedToo) {
            left.push_back(w);
            continue;
        }
        auto it = m_connections.find(w.fd);
        if (it == m_connections.end())
            continue;
        Connection& c = *it->second;
        c.awaitingStop = false;
        sendReply(w.fd, Op::Stop, response);
        if (!c.watched) {
            // It sent again or hung up meanwhile: heard now.
            c.watched = true;
            watch(w.fd, true);
        }
    }
    m_stopWaiters = std::move(left);
    return !m_stopWaiters.empty();
}

void Server::finishIo()
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(m_ioDone.get(), &count, sizeof count);
    std::vector<int> finished;
    std::optional<std::string> stopBusy;
    {
        MutexLock lock(m_finishedMutex);
        finished.swap(m_finished);
        stopBusy.swap(m_stopOutcome);
    }
    if (stopBusy)
        settleStop(*stopBusy);
    for (const int key : finished) {
        --m_inFlight;
        auto it = m_connections.find(key);
        if (it == m_connections.end())
            continue;
        Connection& c = *it->second;
        c.pending = {};
        if (c.replyLost) {
            m_log.line("dropped a client that does not take its replies");
            drop(key);
            continue;
        }
        if (!c.watched) {
            c.watched = true;
            watch(key, true);
        }
    }
}

void Server::drop(int fd)
{
    auto it = m_connections.find(fd);
    if (it == m_connections.end() || it->second->busy())
        return; // a connection waiting for its reply goes once it has it
    const pid_t peer = it->second->session.peer;
    if (auto h = m_handlesOf.find(peer); h != m_handlesOf.end() && --h->second <= 0)
        m_handlesOf.erase(h);
    m_devices.close(it->second->session);
    ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    // The service's end closes here, before anything else is served: a client waiting for
    // it (CloseHandle) knows the handle is gone.
    m_connections.erase(it);
    resumeAccepting();
}

void Server::resumeAccepting()
{
    if (!m_acceptPaused)
        return;
    m_acceptPaused = false;
    watch(m_listening.get(), true);
}

void Server::notifySubscribers()
{
    std::vector<int> gone;
    for (auto& [fd, c] : m_connections) {
        if (c->session.kind != Session::Kind::Subscriber)
            continue;
        const ReplyHeader notice{kReplyMagic, static_cast<std::uint16_t>(Op::Notice), 0, 0, 0, 0};
        if (!machine::sendParts(fd, {reinterpret_cast<const std::uint8_t*>(&notice), sizeof notice},
                                        {}, MSG_DONTWAIT) &&
            errno != EAGAIN)
            gone.push_back(fd); // a full queue already holds a notice; it will refresh anyway
    }
    for (int fd : gone)
        drop(fd);
}

} // namespace corbenix
