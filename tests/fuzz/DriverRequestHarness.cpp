// The driver's request handling on arbitrary message sequences, one set of devices per input; the
// libFuzzer target and the seed test share it.
#include "DriverRequestHarness.h"
#include "driver/devices/Devices.h"
#include "driver/volume/MountRequest.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/mman.h>
#include <unistd.h>

namespace {

corbenix::Log& quietLog()
{
    static corbenix::Log log(nullptr);
    return log;
}

} // namespace

// Mounts may create files: only let them reach the scratch folder behind drive C.
const std::string& fuzzScratchFolder()
{
    // Built on the first call and kept for the whole process, so every caller gets the same path;
    // the destructor removes the folder at normal exit.
    struct Folder
    {
        std::string path;
        Folder()
        {
            // mkdtemp overwrites the X's in place, so this must be a writable array and not a
            // pointer to a literal.
            char pattern[] = "/tmp/mw-fuzz-XXXXXX";
            if (::mkdtemp(pattern) == nullptr)
                std::abort(); // without its own folder a mount could reach anything
            path = pattern;
        }
        ~Folder()
        {
            // The error_code overload keeps a failed removal from throwing out of the destructor,
            // which would terminate the process.
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Folder folder;
    return folder.path;
}

void clearFuzzScratchFolder()
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fuzzScratchFolder(), ec))
        std::filesystem::remove(entry.path(), ec);
}

int fuzzSharedBuffer()
{
    static const int fd = [] {
        // Without MFD_ALLOW_SEALING the F_ADD_SEALS call below would be refused. The size must
        // also be set before sealing, because F_SEAL_GROW makes any later enlargement fail.
        const int memory = ::memfd_create("fuzz-io", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        [[maybe_unused]] const int sized = ::ftruncate(memory, 1 << 20);
        ::fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
        return memory;
    }();
    return fd;
}

bool fuzzMayRun(const corbenix::protocol::Request& r)
{
    if (r.op == corbenix::protocol::Op::Stop)
        return false;
    if (r.op == corbenix::protocol::Op::Ioctl && r.arg0 == CTL_VOLUME_MOUNT) {
        std::string why;
        auto m = corbenix::parseMountRequest(r.payload, why);
        return !m || (m->fileName.size() > 6 && (m->fileName[4] == 'C' || m->fileName[4] == 'c') &&
                      m->fileName.compare(5, 2, ":\\") == 0);
    }
    return true;
}

HarnessReach runDriverRequests(const std::uint8_t* data, std::size_t size)
{
    HarnessReach reach;
    corbenix::Devices devices(2, {{'C', fuzzScratchFolder()}}, quietLog());
    corbenix::Session sessions[2];
    std::size_t pos = 0;
    while (pos + 2 <= size) {
        // Bytes 05 80 give prefix 0x8005: length 5, second session. A lone byte left at the end
        // cannot form a prefix and ends the loop.
        const std::size_t prefix = data[pos] | (std::size_t{data[pos + 1]} << 8);
        const std::size_t length = prefix & 0x7FFF;
        corbenix::Session& session = sessions[prefix >> 15];
        pos += 2;
        // The length is cut to what remains, so a truncated last message is still tried. The
        // position then advances by the cut size and never passes the end.
        const std::span<const std::uint8_t> message(data + pos, std::min(length, size - pos));
        pos += message.size();
        // The mount parser also gets the raw message, so inputs reach it without first having to
        // form a valid request.
        std::string why;
        (void)corbenix::parseMountRequest(message, why);
        auto request = corbenix::protocol::decodeRequest(message);
        if (!request || !fuzzMayRun(*request))
            continue;
        ++reach.requests;
        using corbenix::protocol::Op;
        // Only AttachBuffer comes with a descriptor; -1 stands for none.
        const auto response =
            devices.handleNow(session, *request, request->op == Op::AttachBuffer ? fuzzSharedBuffer() : -1);
        if (response.error == 0 && request->op == Op::Ioctl && request->arg0 == CTL_VOLUME_MOUNT)
            ++reach.mounts;
        if (response.error == 0 && (request->op == Op::Read || request->op == Op::Write) && response.arg0 > 0)
            ++reach.transfers;
    }
    // Sessions are closed before the devices are released, and the folder is emptied last, so
    // files left by this input's mounts do not carry over to the next.
    for (auto& s : sessions)
        devices.close(s);
    devices.releaseAll();
    clearFuzzScratchFolder();
    return reach;
}
