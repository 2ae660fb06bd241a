#pragma once

#include "platform/emulated/DriverProtocol.h"
#include "platform/emulated/UniqueFd.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Message sockets to and from the driver service.
namespace win32::emulated {

// sun_path holds 107 characters and a NUL; a longer socket path cannot be used at all.
constexpr std::size_t kMaxSocketPath = 107;

// Connects to the service's socket; an empty fd (errno set) when nothing answers there.
UniqueFd connectToService(const std::filesystem::path& socketPath);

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
// Receives one whole message. False on end of connection, error, or a message larger than
// the buffer (which is consumed and dropped).
bool receiveMessage(int fd, MessageBuffer& buffer);

// One request and its reply on a connection. Null when the service is gone or answered
// something that is not a reply to this request. The reply's payload points into `buffer`.
std::optional<corbenix::protocol::Reply> call(int fd, corbenix::protocol::Op op, std::uint32_t arg0,
                                              std::uint32_t arg1, std::int64_t arg2,
                                              std::span<const std::uint8_t> payload, MessageBuffer& buffer,
                                              int passFd = -1);

} // namespace win32::emulated
