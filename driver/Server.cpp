/*
 * Serves clients over a message socket from a single epoll loop. run() waits for new connections,
 * stop signals and requests; accept() admits a client, and serve() reads one request, has the
 * Machine carry it out on that connection's session and sends the reply. After each batch of
 * events, subscribers are told if anything changed. Connections are keyed by descriptor and end in
 * drop(), which closes the session in the Machine first. One receive buffer is shared by all
 * connections, so a request must be finished before the next is read.
 */
#include "driver/Server.h"

#include "platform/Win32Types.h"
#include "platform/emulated/SeqPacketSocket.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace corbenix {

using namespace corbenix::protocol;
using win32::emulated::MessageBuffer;
using win32::emulated::UniqueFd;

// Held through a unique_ptr, so the session stays at one address while the Machine may point to it
// as the holder of a lock.
struct Server::Connection
{
    UniqueFd fd;
    Session session;
};

namespace {

constexpr int kSendBuffer = 4 << 20;
constexpr auto kSpin = std::chrono::microseconds(100);

void addToEpoll(int epoll, int fd)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
}

bool sendReply(int fd, Op op, const Response& r)
{
    const ReplyHeader header{kReplyMagic, static_cast<std::uint16_t>(op), 0, r.error, r.arg0, r.arg1};
    // A client that does not take its replies is not waited for.
    return win32::emulated::sendParts(fd, {reinterpret_cast<const std::uint8_t*>(&header), sizeof header}, r.payload,
                                      MSG_DONTWAIT);
}

} // namespace

Server::Server(Machine& machine, Log& log, UniqueFd listening)
    : m_machine(machine)
    , m_log(log)
    , m_listening(std::move(listening))
    , m_epoll(::epoll_create1(EPOLL_CLOEXEC))
    , m_buffer(kMaxMessage + 1)
{
    // Both signals must be blocked, or they would take their default action and end the process
    // instead of becoming readable at the signalfd.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    m_signals.reset(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    ::signal(SIGPIPE, SIG_IGN);
    addToEpoll(m_epoll.get(), m_listening.get());
    addToEpoll(m_epoll.get(), m_signals.get());
}

Server::~Server() = default;

void Server::run()
{
    epoll_event events[64];
    // Starts one kSpin in the past, so the first wait sleeps. Later, 40 microseconds after the
    // last event epoll is polled with timeout 0; after 150 it blocks with -1.
    auto lastWork = std::chrono::steady_clock::now() - kSpin;
    while (!m_stopping) {
        // Requests come in bursts (open, query, close, the next device). Looking again for a
        // short while before sleeping saves the wake-up between them, which costs more than
        // the request itself on a virtual machine.
        const bool spinning = std::chrono::steady_clock::now() - lastWork < kSpin;
        const int n = ::epoll_wait(m_epoll.get(), events, 64, spinning ? 0 : -1);
        if (n > 0)
            lastWork = std::chrono::steady_clock::now();
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_log.line(std::string("epoll failed: ") + std::strerror(errno));
            break;
        }
        for (int i = 0; i < n && !m_stopping; ++i) {
            const int fd = events[i].data.fd;
            if (fd == m_listening.get()) {
                accept();
            } else if (fd == m_signals.get()) {
                signalfd_siginfo info{};
                // The descriptor is non-blocking, so this ends once the pending signals are read.
                while (::read(fd, &info, sizeof info) == sizeof info)
                    m_log.line("stopping on signal " + std::to_string(info.ssi_signo));
                m_stopping = true;
            } else if (auto it = m_connections.find(fd); it != m_connections.end()) {
                // Input goes before a hang-up, so requests a client sent just before closing are
                // still read. serve() takes one message; epoll is level-triggered and reports the
                // descriptor again while more are queued.
                if ((events[i].events & EPOLLIN) != 0)
                    serve(*it->second);
                else
                    drop(fd);
            }
        }
        // Asked once per batch, so several changes in it make a single notice.
        if (m_machine.takeChanged())
            notifySubscribers();
    }
    m_connections.clear();
    m_machine.releaseAll();
    m_log.line("stopped");
}

void Server::accept()
{
    UniqueFd fd(::accept4(m_listening.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd)
        return;
    ucred peer{};
    socklen_t len = sizeof peer;
    // Only the service's own user and root are let in; a peer whose credentials cannot be read is
    // refused as well.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
        (peer.uid != ::geteuid() && peer.uid != 0)) {
        m_log.line("turned away a client of user " + std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) +
                   ")");
        return;
    }
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    addToEpoll(m_epoll.get(), fd.get());
    auto c = std::make_unique<Connection>();
    const int raw = fd.get();
    c->fd = std::move(fd);
    // serve() may drop the connection, so `added` must not be used after that call.
    Connection& added = *m_connections.emplace(raw, std::move(c)).first->second;
    // A client sends its first request right behind the connect: it is usually here already.
    serve(added);
}

void Server::serve(Connection& c)
{
    MessageBuffer& buffer = m_buffer;
    // Room for the descriptors a request may carry; whatever came is closed when done.
    iovec part{buffer.data(), buffer.capacity()};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // With MSG_TRUNC the result is the message's real length, even beyond the buffer. Hence the
    // size is clamped below, and a message over kMaxMessage is refused without being decoded.
    const ssize_t n = ::recvmsg(c.fd.get(), &msg, MSG_TRUNC | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    // Nothing to read yet, as when accept() looks before the client has sent; the connection
    // stays.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    std::vector<UniqueFd> received;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm))
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS)
            for (std::size_t i = 0; i < (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
                received.emplace_back(fd);
            }
    // Zero means the peer has closed. drop() destroys `c`, so nothing may touch it afterwards.
    if (n <= 0) {
        drop(c.fd.get());
        return;
    }
    buffer.setSize(std::min(static_cast<std::size_t>(n), buffer.capacity()));
    const auto request = static_cast<std::size_t>(n) <= kMaxMessage ? decodeRequest(buffer.message()) : std::nullopt;
    if (!request) {
        // Answer in kind where the header says what was asked, so the client is not left waiting.
        std::uint16_t op = 0;
        // The operation is the two bytes at offset 4, so it takes at least 6 bytes to read it; a
        // shorter message leaves 0.
        if (buffer.message().size() >= 6)
            std::memcpy(&op, buffer.data() + 4, sizeof op);
        // A value outside this range is not echoed; the refusal then goes out as a Status reply.
        const bool known = op >= static_cast<std::uint16_t>(Op::Open) && op <= static_cast<std::uint16_t>(Op::AttachBuffer);
        Response refusal;
        refusal.error = win32::ERROR_INVALID_PARAMETER;
        // A request that cannot be decoded may still hold keys, so it is wiped too.
        buffer.wipe();
        if (!sendReply(c.fd.get(), known ? static_cast<Op>(op) : Op::Status, refusal))
            drop(c.fd.get());
        return;
    }
    // Handled here, as it ends the loop and not a device; the reply goes out before the
    // connections are cleared.
    if (request->op == Op::Stop) {
        m_log.line("stopping on request");
        sendReply(c.fd.get(), Op::Stop, {});
        m_stopping = true;
        return;
    }
    // Exactly one descriptor counts. With two, the Machine gets -1 and both are closed on return.
    const int fd = received.size() == 1 ? received.front().get() : -1;
    const Response response = m_machine.handle(c.session, *request, fd);
    buffer.wipe(); // a mount request carried the keys
    if (!sendReply(c.fd.get(), request->op, response)) {
        m_log.line("dropped a client that does not take its replies");
        drop(c.fd.get());
    }
}

void Server::drop(int fd)
{
    auto it = m_connections.find(fd);
    if (it == m_connections.end())
        return;
    // Must come before the erase, which destroys the session: the Machine lets go of its handle
    // and lock here.
    m_machine.close(it->second->session);
    ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    m_connections.erase(it);
}

void Server::notifySubscribers()
{
    // Collected first, because drop() erases from the map this loop is walking.
    std::vector<int> gone;
    for (auto& [fd, c] : m_connections) {
        if (c->session.kind != Session::Kind::Subscriber)
            continue;
        const ReplyHeader notice{kReplyMagic, static_cast<std::uint16_t>(Op::Notice), 0, 0, 0, 0};
        if (!win32::emulated::sendParts(fd, {reinterpret_cast<const std::uint8_t*>(&notice), sizeof notice}, {},
                                        MSG_DONTWAIT) &&
            errno != EAGAIN)
            gone.push_back(fd); // a full queue already holds a notice; it will refresh anyway
    }
    for (int fd : gone)
        drop(fd);
}

} // namespace corbenix
