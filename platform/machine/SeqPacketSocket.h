#pragma once

#include "platform/machine/DriverProtocol.h"
#include "platform/machine/UniqueFd.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/socket.h>
#include <vector>

// Message sockets to and from the driver service.
namespace machine {

// sun_path holds 107 characters and a NUL; a longer socket path cannot be used at all.
constexpr std::size_t kMaxSocketPath = 107;

// How long a client waits for the service to take a connection or answer a request:
// $MURKWELL_SERVICE_TIMEOUT seconds, 30 by default.
std::chrono::milliseconds serviceTimeout();
// That time as a person reads it: "30 s", "0.1 s".
std::string serviceTimeoutText();

// Connects to a socket path as it stands, with no check of who listens there; an empty fd
// (errno set) when nothing answers in time.
UniqueFd connectToSocket(const std::string& path);

// Connects to this machine's driver service, and only to one that can be trusted with keys:
// the machine folder and the socket are this user's own and closed to others, and the process
// that answers runs as this user or as root. An empty fd otherwise; `why` then says what was
// refused, and stays empty when the service is simply not there.
UniqueFd connectToService(std::string* why = nullptr);

// Room for one received message, never zero-filled. It starts large enough for every reply
// but a volume read's, so that opening a handle costs no large allocation; a caller that
// expects more makes room first. Messages may carry keys or volume content, so what was
// received is wiped before the buffer is reused or freed.
class MessageBuffer
{
public:
    static constexpr std::size_t kDefaultCapacity = sizeof(corbenix::protocol::ReplyHeader) + 64 * 1024;

    explicit MessageBuffer(std::size_t capacity = kDefaultCapacity);
    ~MessageBuffer();
    MessageBuffer(const MessageBuffer&) = delete;
    MessageBuffer& operator=(const MessageBuffer&) = delete;

    std::span<const std::uint8_t> message() const noexcept { return {m_data.get(), m_size}; }
    std::uint8_t* data() noexcept { return m_data.get(); }
    std::size_t capacity() const noexcept { return m_capacity; }
    void ensureCapacity(std::size_t capacity);
    void setSize(std::size_t size) noexcept { m_size = size; }
    void wipe() noexcept;

private:
    std::unique_ptr<std::uint8_t[]> m_data;
    std::size_t m_capacity = 0;
    std::size_t m_size = 0;
};

// Sends header and payload as one message; `flags` adds to MSG_NOSIGNAL (MSG_DONTWAIT, say).
// `passFd`, when not -1, goes along as SCM_RIGHTS.
bool sendParts(int fd, std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload, int flags = 0,
               int passFd = -1);
// Receives one whole message. False on end of connection, error, a message larger than the
// buffer (which is consumed and dropped), or no message within serviceTimeout() (errno is
// then ETIMEDOUT).
bool receiveMessage(int fd, MessageBuffer& buffer);

// The descriptors that came with a message recvmsg returned `received` bytes of, each owned
// now. Only a message that arrived brings any: after an error the control buffer holds
// nothing the kernel wrote, and closing what it seems to name would close descriptors that
// belong to others.
std::vector<UniqueFd> takeDescriptors(const msghdr& msg, ssize_t received);

// One request and its reply on a connection. Null when the service is gone or answered
// something that is not a reply to this request. The reply's payload points into `buffer`.
std::optional<corbenix::protocol::Reply> call(int fd, corbenix::protocol::Op op, std::uint32_t arg0,
                                              std::uint32_t arg1, std::int64_t arg2,
                                              std::span<const std::uint8_t> payload, MessageBuffer& buffer,
                                              int passFd = -1);

} // namespace machine
