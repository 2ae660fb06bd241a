#include "platform/machine/SeqPacketSocket.h"

#include "base/SecureMemory.h"
#include "platform/machine/MachineFolder.h"
#include "platform/machine/MachinePaths.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

namespace machine {

using namespace corbenix::protocol;

std::chrono::milliseconds serviceTimeout()
{
    const char* text = std::getenv("MURKWELL_SERVICE_TIMEOUT");
    if (text != nullptr && *text != '\0') {
        char* end = nullptr;
        const double seconds = std::strtod(text, &end);
        if (end != text && *end == '\0' && seconds > 0 && seconds < 86400)
            return std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    }
    return std::chrono::seconds(30);
}

std::string serviceTimeoutText()
{
    const long ms = static_cast<long>(serviceTimeout().count());
    std::string text = std::to_string(ms / 1000);
    if (const long part = ms % 1000; part != 0) {
        std::string decimals = std::to_string(1000 + part).substr(1); // three digits, leading zeros kept
        while (decimals.back() == '0')
            decimals.pop_back();
        text += "." + decimals;
    }
    return text + " s";
}

UniqueFd connectToSocket(const std::string& path)
{
    if (path.size() > kMaxSocketPath) {
        errno = ENAMETOOLONG;
        return {};
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return {};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A service whose queue of new connections is full makes a non-blocking connect fail
    // with EAGAIN; asking again until the timeout keeps a client from waiting forever.
    const auto deadline = std::chrono::steady_clock::now() + serviceTimeout();
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return {};
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = ETIMEDOUT;
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

UniqueFd connectToService(std::string* why)
{
    std::string reason;
    bool absent = false;
    auto folder = MachineFolder::open(MachineFolder::Missing::Refuse, reason, &absent);
    if (!folder) {
        if (why != nullptr)
            *why = absent ? std::string() : reason;
        return {};
    }
    struct stat st{};
    if (::fstatat(folder->fd(), kSocketName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (why != nullptr)
            why->clear();
        return {};
    }
    const std::string socketName = "the service's socket " + (folder->path() / kSocketName).string();
    std::string distrust = S_ISSOCK(st.st_mode) ? distrustOf(st, socketName) : socketName + " is not a socket";
    UniqueFd fd;
    if (distrust.empty()) {
        // Through the plain path where it fits (a lookup through /proc costs more); whatever
        // answers there is asked who it is below, so a socket swapped in after the checks
        // gains nothing.
        const std::string plain = (folder->path() / kSocketName).string();
        fd = connectToSocket(plain.size() <= kMaxSocketPath ? plain : folder->reach(kSocketName));
        if (!fd) {
            if (why != nullptr)
                *why = errno == ETIMEDOUT ? "the driver service did not take the connection within " +
                                                serviceTimeoutText()
                                          : std::string();
            return {};
        }
        // Whoever listens is asked who they are on every connection: a socket put there by
        // another user, or swapped in after the checks above, never sees a request.
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
            distrust = socketName + ": cannot tell who answers on it";
        else if (peer.uid != ::geteuid() && peer.uid != 0)
            distrust = socketName + " is answered by a process of user " + std::to_string(peer.uid) + " (pid " +
                       std::to_string(peer.pid) + ")";
    }
    if (!distrust.empty()) {
        if (why != nullptr)
            *why = distrust + "; not trusted with keys";
        errno = EACCES;
        return {};
    }
    if (why != nullptr)
        why->clear();
    return fd;
}

bool sendParts(int fd, std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload, int flags,
               int passFd)
{
    // One message from two pieces, so that a large payload is not copied behind its header.
    iovec parts[2] = {{const_cast<std::uint8_t*>(header.data()), header.size()},
                      {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = payload.empty() ? 1 : 2;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (passFd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cm), &passFd, sizeof passFd);
    }
    for (;;) {
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
        if (n == static_cast<ssize_t>(header.size() + payload.size()))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

MessageBuffer::MessageBuffer(std::size_t capacity)
    : m_data(new std::uint8_t[capacity])
    , m_capacity(capacity)
{
}

void MessageBuffer::ensureCapacity(std::size_t capacity)
{
    if (capacity <= m_capacity)
        return;
    wipe();
    m_data.reset(new std::uint8_t[capacity]);
    m_capacity = capacity;
}

MessageBuffer::~MessageBuffer()
{
    wipe();
}

void MessageBuffer::wipe() noexcept
{
    secureWipe(m_data.get(), m_size);
    m_size = 0;
}

bool receiveMessage(int fd, MessageBuffer& buffer)
{
    buffer.wipe();
    // The service answers within microseconds; asking again for a short while before
    // sleeping saves a wake-up, which on a virtual machine costs more than the answer.
    const auto now = std::chrono::steady_clock::now();
    const auto spinUntil = now + std::chrono::microseconds(50);
    const auto deadline = now + serviceTimeout();
    bool spinning = true;
    for (;;) {
        // MSG_TRUNC makes the call return the real length, so an oversized message is seen
        // as such instead of being silently cut.
        const ssize_t n = ::recv(fd, buffer.data(), buffer.capacity(), MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            const auto at = std::chrono::steady_clock::now();
            if (spinning && at < spinUntil)
                continue;
            spinning = false;
            if (at >= deadline) {
                errno = ETIMEDOUT;
                return false;
            }
            pollfd p{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - at).count() + 1;
            ::poll(&p, 1, static_cast<int>(left));
            continue;
        }
        if (n <= 0)
            return false;
        buffer.setSize(std::min(static_cast<std::size_t>(n), buffer.capacity()));
        if (static_cast<std::size_t>(n) > buffer.capacity()) {
            buffer.wipe();
            return false;
        }
        return true;
    }
}

std::vector<UniqueFd> takeDescriptors(const msghdr& msg, ssize_t received)
{
    std::vector<UniqueFd> fds;
    if (received <= 0 || msg.msg_control == nullptr)
        return fds;
    for (const cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(const_cast<msghdr*>(&msg), const_cast<cmsghdr*>(cm)))
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS)
            for (std::size_t i = 0; i < (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
                fds.emplace_back(fd);
            }
    return fds;
}

namespace {

// Whether the service answers a status request, on a connection of its own, in time.
bool serviceAnswers()
{
    const UniqueFd fd = connectToService();
    MessageBuffer buffer;
    const auto reply = fd ? call(fd.get(), Op::Status, 0, 0, 0, {}, buffer) : std::nullopt;
    return reply && reply->error == 0;
}

} // namespace

std::optional<Reply> call(int fd, Op op, std::uint32_t arg0, std::uint32_t arg1, std::int64_t arg2,
                          std::span<const std::uint8_t> payload, MessageBuffer& buffer, int passFd)
{
    const RequestHeader header{kRequestMagic, static_cast<std::uint16_t>(op), 0, arg0, arg1, arg2};
    if (!sendParts(fd, {reinterpret_cast<const std::uint8_t*>(&header), sizeof header}, payload, 0, passFd))
        return std::nullopt;
    // Some answers take long by nature (a mount checks the volume's file system, a dismount
    // writes out what a drive holds): their client waits as long as the service is there to
    // give them, which a status request tells (the service answers one while it works on the
    // others). Only a service that answers nothing in time is given up on.
    while (!receiveMessage(fd, buffer)) {
        const int failed = errno;
        if (failed != ETIMEDOUT || op == Op::Status || !serviceAnswers()) {
            errno = failed;
            return std::nullopt;
        }
    }
    auto reply = decodeReply(buffer.message());
    if (!reply || reply->op != op)
        return std::nullopt;
    return reply;
}

} // namespace machine
