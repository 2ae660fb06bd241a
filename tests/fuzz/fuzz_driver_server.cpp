// libFuzzer target: the service's socket server with clients that connect, send arbitrary
// messages (some with a descriptor passed along), read or ignore their replies and drop
// away at any moment. One server per input, on an abstract socket of this process.
//
// Input: a sequence of actions, each starting with one byte:
//   0..3  connect a client (up to eight at once)
//   4..7  the next byte picks a client; a two-byte length and that many bytes follow: the
//         message it sends (6 and 7 pass a descriptor along)
//   8..9  the next byte picks a client, which closes its connection
//   10..  the next byte picks a client, which reads whatever replies have arrived
#include "DriverRequestHarness.h"
#include "driver/devices/Devices.h"
#include "driver/server/Server.h"

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using machine::UniqueFd;
namespace protocol = corbenix::protocol;

sockaddr_un address(socklen_t& length)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "murkwell-fuzz-" + std::to_string(::getpid());
    std::memcpy(addr.sun_path + 1, name.data(), name.size()); // abstract: no file in the way
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return addr;
}

UniqueFd connectClient()
{
    socklen_t length = 0;
    const sockaddr_un addr = address(length);
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0)
        return {};
    timeval patience{0, 200000}; // a reply that never comes does not stall the run
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    return fd;
}

// What may be passed along: a sealed buffer as the program sends, or something else.
int descriptorToPass(std::uint8_t choice)
{
    static const int sealed = fuzzSharedBuffer();
    static const int unsealed = ::memfd_create("fuzz-plain", MFD_CLOEXEC);
    static const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    return choice % 3 == 0 ? sealed : choice % 3 == 1 ? unsealed : null;
}

bool allowed(std::span<const std::uint8_t> message)
{
    auto request = protocol::decodeRequest(message);
    return !request || fuzzMayRun(*request);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static corbenix::Log log(nullptr);
    socklen_t length = 0;
    const sockaddr_un addr = address(length);
    UniqueFd listening(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0 ||
        ::listen(listening.get(), 16) != 0)
        return 0;
    corbenix::Devices devices(2, {{'C', fuzzScratchFolder()}}, log);
    corbenix::Server server(machine, log, std::move(listening));
    std::thread serving([&] { server.run(); });

    std::vector<UniqueFd> clients;
    std::uint8_t reply[protocol::kMaxMessage];
    std::size_t pos = 0;
    auto client = [&](std::uint8_t pick) -> UniqueFd* {
        return clients.empty() ? nullptr : &clients[pick % clients.size()];
    };
    while (pos < size) {
        const std::uint8_t action = data[pos++];
        if (action <= 3) {
            if (clients.size() < 8)
                clients.push_back(connectClient());
        } else if (action <= 7) {
            if (pos + 3 > size)
                break;
            UniqueFd* c = client(data[pos]);
            const std::size_t n =
                std::min<std::size_t>(data[pos + 1] | (std::size_t{data[pos + 2]} << 8), size - pos - 3);
            const std::span<const std::uint8_t> message(data + pos + 3, n);
            pos += 3 + n;
            if (c == nullptr || !*c || !allowed(message))
                continue;
            machine::sendParts(c->get(), message, {}, MSG_DONTWAIT,
                                       action >= 6 && n > 0 ? descriptorToPass(message[0]) : -1);
        } else if (action <= 9) {
            if (pos >= size)
                break;
            if (UniqueFd* c = client(data[pos++]))
                c->reset();
        } else {
            if (pos >= size)
                break;
            if (UniqueFd* c = client(data[pos++]); c != nullptr && *c)
                while (::recv(c->get(), reply, sizeof reply, MSG_DONTWAIT) > 0) {
                }
        }
    }
    clients.clear();
    // The harness's own client stops the server, which then releases what was mounted.
    if (UniqueFd stop = connectClient()) {
        const protocol::RequestHeader header{
            protocol::kRequestMagic, static_cast<std::uint16_t>(protocol::Op::Stop), 0, 0, 0, 0};
        machine::sendParts(stop.get(),
                                   {reinterpret_cast<const std::uint8_t*>(&header), sizeof header}, {});
        serving.join();
    } else {
        std::abort(); // the server no longer takes connections: a finding
    }
    clearFuzzScratchFolder();
    return 0;
}
