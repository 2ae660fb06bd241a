/*
 * Forwards the calls of the Api interface to Windows and converts types on the way: handles of the
 * registry and the service manager, and DWORD pointers, are reinterpreted by the sys() overloads,
 * while plain values pass as they are. The wrappers do nothing after the system call that would
 * disturb the thread's last error, so GetLastError() can be asked right afterwards. Device change
 * notices are the exception to plain forwarding: SubscribeDeviceChanges starts a thread with a
 * hidden window, and the returned object keeps both alive until it is destroyed.
 */
#include "platform/native/NativeApi.h"

// The system's header comes after ours: its macros (TRUE, INVALID_HANDLE_VALUE, ...) would
// otherwise rewrite our own declarations of the same names.
#include <windows.h>
#include <shellapi.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace win32::native {

namespace {

// Our DWORD is a 32-bit unsigned integer, the system's an unsigned long of the same size.
static_assert(sizeof(::DWORD) == sizeof(win32::DWORD));
// QueryServiceStatus lets the system write straight into our struct through a cast pointer, so a
// difference in size would overwrite or miss memory.
static_assert(sizeof(::SERVICE_STATUS) == sizeof(win32::SERVICE_STATUS));

::DWORD* sys(win32::DWORD* p)
{
    // The system writes through this pointer into the caller's own variable; a null pointer stays
    // null.
    return reinterpret_cast<::DWORD*>(p);
}

::HKEY sys(win32::HKEY key)
{
    return reinterpret_cast<::HKEY>(key);
}

::SC_HANDLE sys(win32::SC_HANDLE h)
{
    return reinterpret_cast<::SC_HANDLE>(h);
}

// Drive letters come and go with a broadcast WM_DEVICECHANGE, which only top-level windows
// receive (a message-only window never sees a broadcast). This one is never shown; it
// lives on a thread of its own, whose message loop calls back.
class WindowSubscription final : public DeviceChangeSubscription
{
public:
    // Returns only when the thread has made its window or failed to, so listening() gives a final
    // answer right after construction.
    explicit WindowSubscription(std::function<void()> onChange)
        : m_onChange(std::move(onChange))
    {
        // Started in the body and not in the initializer list: the mutex, the condition variable
        // and the flags are declared after m_thread and must exist before run() touches them.
        m_thread = std::thread([this] { run(); });
        std::unique_lock lock(m_mutex);
        // The condition also covers a thread that finished its setup before this wait began, whose
        // notification would otherwise be missed.
        m_ready.wait(lock, [this] { return m_started; });
    }
    // Windows lets only the thread that made a window destroy it, so the destructor posts
    // WM_CLOSE. That leads to DestroyWindow, WM_DESTROY, PostQuitMessage and the end of the loop,
    // after which the join returns. It must not run inside onChange, because the thread would then
    // be joining itself.
    ~WindowSubscription() override
    {
        if (m_window != nullptr)
            ::PostMessageA(m_window, WM_CLOSE, 0, 0);
        if (m_thread.joinable())
            m_thread.join();
    }
    bool listening() const { return m_window != nullptr; }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l)
    {
        // Null for the messages that arrive while CreateWindowExA is still running, since the
        // pointer is stored only afterwards; those go to the default handling.
        auto* self = reinterpret_cast<WindowSubscription*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
        if (message == WM_DEVICECHANGE && self != nullptr) {
            // Runs on the subscription's thread, for every kind of device change and not just for
            // drive letters; the callback has to find out what changed.
            self->m_onChange();
            return TRUE;
        }
        if (message == WM_CLOSE) {
            ::DestroyWindow(window);
            return 0;
        }
        if (message == WM_DESTROY) {
            ::PostQuitMessage(0);
            return 0;
        }
        return ::DefWindowProcA(window, message, w, l);
    }

    void run()
    {
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = &WindowSubscription::procedure;
        windowClass.hInstance = ::GetModuleHandleA(nullptr);
        windowClass.lpszClassName = "MurkwellDeviceChanges";
        ::RegisterClassA(&windowClass); // fails harmlessly when a second subscription registers it again
        // No parent makes it a top-level window, and without WS_VISIBLE it stays hidden.
        HWND window = ::CreateWindowExA(0, windowClass.lpszClassName, "", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                        windowClass.hInstance, nullptr);
        if (window != nullptr)
            ::SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        {
            std::lock_guard lock(m_mutex);
            m_window = window;
            // Set also when there is no window, or the constructor would wait forever.
            m_started = true;
        }
        m_ready.notify_all();
        if (window == nullptr)
            return;
        MSG message;
        // GetMessageA gives 0 for WM_QUIT and -1 for an error; both end the loop.
        while (::GetMessageA(&message, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageA(&message);
        }
    }

    std::function<void()> m_onChange;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_started = false;
    HWND m_window = nullptr;
};

} // namespace

HANDLE NativeApi::CreateFileA(const char* name, DWORD access, DWORD share, void* security, DWORD creation, DWORD flags,
                              HANDLE templateFile)
{
    return ::CreateFileA(name, access, share, static_cast<LPSECURITY_ATTRIBUTES>(security), creation, flags,
                         templateFile);
}

BOOL NativeApi::CloseHandle(HANDLE h)
{
    return ::CloseHandle(h);
}

BOOL NativeApi::DeviceIoControl(HANDLE h, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                                DWORD* returned, void* overlapped)
{
    return ::DeviceIoControl(h, code, in, inSize, out, outSize, sys(returned), static_cast<LPOVERLAPPED>(overlapped));
}

BOOL NativeApi::ReadFile(HANDLE h, void* buffer, DWORD toRead, DWORD* read, void* overlapped)
{
    return ::ReadFile(h, buffer, toRead, sys(read), static_cast<LPOVERLAPPED>(overlapped));
}

BOOL NativeApi::WriteFile(HANDLE h, const void* buffer, DWORD toWrite, DWORD* written, void* overlapped)
{
    return ::WriteFile(h, buffer, toWrite, sys(written), static_cast<LPOVERLAPPED>(overlapped));
}

BOOL NativeApi::SetFilePointerEx(HANDLE h, std::int64_t distance, std::int64_t* newPosition, DWORD method)
{
    LARGE_INTEGER to;
    to.QuadPart = distance;
    LARGE_INTEGER now;
    const BOOL ok = ::SetFilePointerEx(h, to, &now, method);
    // The position goes through a local variable, so the caller's value stays as it was when the
    // call fails, and a null pointer is allowed.
    if (ok && newPosition != nullptr)
        *newPosition = now.QuadPart;
    return ok;
}

BOOL NativeApi::DefineDosDeviceA(DWORD flags, const char* deviceName, const char* targetPath)
{
    return ::DefineDosDeviceA(flags, deviceName, targetPath);
}

DWORD NativeApi::GetLogicalDrives()
{
    return ::GetLogicalDrives();
}

DWORD NativeApi::GetFileAttributesA(const char* name)
{
    return ::GetFileAttributesA(name);
}

BOOL NativeApi::GetVolumePathNameA(const char* fileName, char* volumePathName, DWORD bufferLength)
{
    return ::GetVolumePathNameA(fileName, volumePathName, bufferLength);
}

BOOL NativeApi::DeleteFileA(const char* name)
{
    return ::DeleteFileA(name);
}

UINT NativeApi::SetErrorMode(UINT mode)
{
    return ::SetErrorMode(mode);
}

UINT NativeApi::WinExec(const char* commandLine, UINT showCommand)
{
    return ::WinExec(commandLine, showCommand);
}

void* NativeApi::ShellExecuteA(void* parent, const char* operation, const char* file, const char* parameters,
                               const char* directory, INT showCommand)
{
    return ::ShellExecuteA(static_cast<HWND>(parent), operation, file, parameters, directory, showCommand);
}

DWORD NativeApi::GetLastError()
{
    return ::GetLastError();
}

void NativeApi::SetLastError(DWORD code)
{
    ::SetLastError(code);
}

LONG NativeApi::RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM access, HKEY* result)
{
    return ::RegOpenKeyExA(sys(key), subKey, options, access, reinterpret_cast<::HKEY*>(result));
}

LONG NativeApi::RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                                 DWORD* dataSize)
{
    return ::RegQueryValueExA(sys(key), valueName, sys(reserved), sys(type), data, sys(dataSize));
}

LONG NativeApi::RegCloseKey(HKEY key)
{
    return ::RegCloseKey(sys(key));
}

SC_HANDLE NativeApi::OpenSCManagerA(const char* machine, const char* database, DWORD access)
{
    return reinterpret_cast<SC_HANDLE>(::OpenSCManagerA(machine, database, access));
}

SC_HANDLE NativeApi::OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD access)
{
    return reinterpret_cast<SC_HANDLE>(::OpenServiceA(sys(manager), serviceName, access));
}

BOOL NativeApi::QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status)
{
    return ::QueryServiceStatus(sys(service), reinterpret_cast<::SERVICE_STATUS*>(status));
}

BOOL NativeApi::CloseServiceHandle(SC_HANDLE handle)
{
    return ::CloseServiceHandle(sys(handle));
}

std::unique_ptr<DeviceChangeSubscription> NativeApi::SubscribeDeviceChanges(std::function<void()> onChange)
{
    auto subscription = std::make_unique<WindowSubscription>(std::move(onChange));
    // Without a window no notice can ever come. The thread has already left run() then, and the
    // destructor joins it.
    if (!subscription->listening())
        return nullptr;
    return subscription;
}

} // namespace win32::native
