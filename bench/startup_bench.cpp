// Time from process start to the first painted main window, with 4 volumes mounted,
// offscreen. The benchmark runs itself as the program: the child builds the application and
// its window exactly as MurkwellGUI does and reports the first paint of the drive list.
// Run by hand: build/bench/startup_bench
#include "BenchStats.h"
#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "app/MurkwellApplication.h"
#include "app/MurkwellMain.h"

#include <QTreeWidget>

#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Watches the drive list's viewport in the child. The first paint sends one byte to the waiting
// parent and asks the application to quit.
class FirstPaint : public QObject
{
public:
    explicit FirstPaint(int fd)
        : m_fd(fd)
    {
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // m_fd is also the mark for "not yet reported": it becomes -1 after the write, so later
        // paints send nothing.
        if (event->type() == QEvent::Paint && m_fd >= 0) {
            const char done = 'p';
            [[maybe_unused]] const ssize_t n = ::write(m_fd, &done, 1);
            m_fd = -1;
            // Queued, so the quit is handled by the event loop later and not in the middle of
            // delivering this paint event.
            QMetaObject::invokeMethod(QApplication::instance(), &QApplication::quit, Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    int m_fd;
};

int child(int fd)
{
    protectProcessMemory();
    int argc = 1;
    char name[] = "MurkwellGUI";
    char* argv[] = {name, nullptr};
    TMurkwellApplication app(argc, argv);
    TMurkwellMain_F window;
    // Leaving here writes nothing to the pipe; the parent then sees end of file and reports that
    // the window never painted.
    if (!window.activated())
        return 1;
    // The filter has to be in place before show(), or the first paint could go by unnoticed.
    FirstPaint probe(fd);
    window.findChild<QTreeWidget*>("lvDrives")->viewport()->installEventFilter(&probe);
    window.show();
    return app.exec();
}

} // namespace

int main(int argc, char** argv)
{
    // The child must branch off before anything else is set up: the service and the mounts belong
    // to the parent alone.
    if (argc == 3 && std::string(argv[1]) == "--child")
        return child(std::atoi(argv[2]));

    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    CorbenixProcess machine;
    for (int i = 0; i < 4; ++i) {
        // Gives v0.img to v3.img, each one 512-byte sector, on devices 0 to 3 with the letters E
        // to H.
        const std::string file = machine.root() + "/v" + std::to_string(i) + ".img";
        std::ofstream(file, std::ios::binary) << std::string(512, '\0');
        if (!drivercalls::mount("\\\\.\\Corbenix" + std::to_string(i), file, static_cast<char>('E' + i)))
            return 1;
    }
    auto once = [&] {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0)
            std::exit(1);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipeFds[0]);
            // The descriptor number travels as text and stays valid after exec, because pipe()
            // does not mark its descriptors close-on-exec.
            const std::string fd = std::to_string(pipeFds[1]);
            ::execl("/proc/self/exe", argv[0], "--child", fd.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        char done = 0;
        // The parent has closed its own write end, so if the child dies without painting, read
        // returns 0 here and does not block forever.
        if (::read(pipeFds[0], &done, 1) != 1)
            std::fprintf(stderr, "the window never painted\n");
        ::close(pipeFds[0]);
        // Waiting for the child keeps one run's process from overlapping with the next.
        int status = 0;
        ::waitpid(pid, &status, 0);
    };
    once(); // warm the file cache
    const bench::Percentiles p = bench::timeMicroseconds(20, once);
    std::printf("process start to first painted window, 4 volumes: median %.1f ms, p99 %.1f ms (target < 300 ms)\n",
                p.median / 1000, p.p99 / 1000);
    return 0;
}
