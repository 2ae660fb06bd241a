// Leaves a machine folder as a service does that is killed while one of its threads closes a
// file of its own FUSE file system: it holds the machine's lock, serves devices/ with one
// file whose close it never answers, closes that file on a thread of its own and waits to be
// killed. Once it is, that thread waits for ever, and so does the lock.
//   stuck_holder ROOT     prints "ready" once the close is under way
#define FUSE_USE_VERSION 312
#include "platform/machine/MachinePaths.h"

#include <fuse_lowlevel.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr fuse_ino_t kFile = 2;

struct stat attributes(fuse_ino_t ino)
{
    struct stat st
    {
    };
    st.st_ino = ino;
    st.st_mode = ino == FUSE_ROOT_ID ? S_IFDIR | 0700 : S_IFREG | 0600;
    st.st_nlink = 1;
    st.st_uid = ::geteuid();
    st.st_gid = ::getegid();
    return st;
}

void onLookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    if (parent != FUSE_ROOT_ID || std::strcmp(name, "held") != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param e{};
    e.ino = kFile;
    e.attr = attributes(kFile);
    fuse_reply_entry(req, &e);
}

void onGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
{
    const struct stat st = attributes(ino);
    fuse_reply_attr(req, &st, 0);
}

void onOpen(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
{
    fuse_reply_open(req, fi);
}

void onFlush(fuse_req_t, fuse_ino_t, fuse_file_info*)
{
    std::printf("ready\n");
    std::fflush(stdout);
    // Never answered.
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: stuck_holder ROOT\n");
        return 64;
    }
    const std::string root = argv[1];
    const int lock = ::open((root + "/" + machine::kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        std::perror("stuck_holder: lock");
        return 1;
    }
    const std::string devices = root + "/devices";
    ::mkdir(devices.c_str(), 0700);
    fuse_lowlevel_ops ops{};
    ops.lookup = onLookup;
    ops.getattr = onGetattr;
    ops.open = onOpen;
    ops.flush = onFlush;
    const char* args[] = {"stuck_holder"};
    fuse_args fargs = FUSE_ARGS_INIT(1, const_cast<char**>(args));
    fuse_session* session = fuse_session_new(&fargs, &ops, sizeof ops, nullptr);
    if (session == nullptr || fuse_session_mount(session, devices.c_str()) != 0) {
        std::fprintf(stderr, "stuck_holder: cannot mount %s\n", devices.c_str());
        return 1;
    }
    std::thread([session] { fuse_session_loop(session); }).detach();
    std::thread([devices] {
        const int fd = ::open((devices + "/held").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }).detach();
    for (;;)
        ::pause();
}
