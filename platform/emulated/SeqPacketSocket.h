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

// Room for the largest message, allocated once and never zero-filled: a fresh 1 MiB vector
// per message would cost more than the round trip. Messages may carry keys or volume
// content, so what was received is wiped before the buffer is reused or freed.
class MessageBuffer
{
public:
    MessageBuffer();
    ~MessageBuffer();
    MessageBuffer(const MessageBuffer&) = delete;
    MessageBuffer& operator=(const MessageBuffer&) = delete;

    std::span<const std::uint8_t> message() const noexcept { return {m_data.get(), m_size}; }
    std::uint8_t* data() noexcept { return m_data.get(); }
    static constexpr std::size_t capacity() noexcept { return corbenix::protocol::kMaxMessage + 1; }
    void setSize(std::size_t size) noexcept { m_size = size; }
    void wipe() noexcept;

private:
    std::unique_ptr<std::uint8_t[]> m_data;
    std::size_t m_size = 0;
};

// Sends header and payload as one message; `flags` adds to MSG_NOSIGNAL (MSG_DONTWAIT, say).
bool sendParts(int fd, std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload, int flags = 0);
// Receives one whole message. False on end of connection, error, or a message larger than
// the protocol allows (which is consumed and dropped).
bool receiveMessage(int fd, MessageBuffer& buffer);

// One request and its reply on a connection. Null when the service is gone or answered
// something that is not a reply to this request. The reply's payload points into `buffer`.
std::optional<corbenix::protocol::Reply> call(int fd, corbenix::protocol::Op op, std::uint32_t arg0,
                                              std::uint32_t arg1, std::int64_t arg2,
                                              std::span<const std::uint8_t> payload, MessageBuffer& buffer);

} // namespace win32::emulated
