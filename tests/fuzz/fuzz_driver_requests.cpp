// libFuzzer target: arbitrary messages into the driver's request handling, one session per
// input. Build with clang and MURKWELL_FUZZ=ON, then run build-fuzz/tests/fuzz/fuzz_driver_requests.
//
// Input: a sequence of messages, each a two-byte little-endian prefix and the message. The
// prefix's low 15 bits are the length; its top bit sends the message on a second session.
#include "driver/Machine.h"
#include "driver/MountRequest.h"

#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

corbenix::Log& quietLog()
{
    static corbenix::Log log(nullptr);
    return log;
}

// Mounts may create files: only let them reach the scratch folder behind drive C.
const std::string& scratch()
{
    static const std::string dir = [] {
        char pattern[] = "/tmp/mw-fuzz-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        return std::string(made != nullptr ? made : "/tmp");
    }();
    return dir;
}

// A sealed memory file to hand over with AttachBuffer requests, as the program does.
int sharedBuffer()
{
    static const int fd = [] {
        const int memory = ::memfd_create("fuzz-io", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        [[maybe_unused]] const int sized = ::ftruncate(memory, 1 << 20);
        ::fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
        return memory;
    }();
    return fd;
}

bool allowed(const corbenix::protocol::Request& r)
{
    if (r.op == corbenix::protocol::Op::Ioctl && r.arg0 == CTL_VOLUME_MOUNT) {
        std::string why;
        auto m = corbenix::parseMountRequest(r.payload, why);
        return !m || (m->fileName.size() > 6 && (m->fileName[4] == 'C' || m->fileName[4] == 'c') &&
                      m->fileName.compare(5, 2, ":\\") == 0);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    corbenix::Machine machine(2, {{'C', scratch()}}, quietLog());
    corbenix::Session sessions[2];
    std::size_t pos = 0;
    while (pos + 2 <= size) {
        const std::size_t prefix = data[pos] | (std::size_t{data[pos + 1]} << 8);
        const std::size_t length = prefix & 0x7FFF;
        corbenix::Session& session = sessions[prefix >> 15];
        pos += 2;
        const std::span<const std::uint8_t> message(data + pos, std::min(length, size - pos));
        pos += message.size();
        std::string why;
        (void)corbenix::parseMountRequest(message, why);
        if (auto request = corbenix::protocol::decodeRequest(message); request && allowed(*request))
            (void)machine.handleNow(session, *request,
                                 request->op == corbenix::protocol::Op::AttachBuffer ? sharedBuffer() : -1);
    }
    for (auto& s : sessions)
        machine.close(s);
    machine.releaseAll();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(scratch(), ec))
        std::filesystem::remove(entry.path(), ec);
    return 0;
}
