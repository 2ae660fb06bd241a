#pragma once

#include <functional>
#include <initializer_list>
#include <optional>

namespace corbenix {

// Runs `call` in a forked child of this thread and gives back what it returned (0, or an errno
// value). For the system calls that wait on our own file systems, a mount's, an unmount's, a
// loop device's open: a thread of the service stuck in one, should the service be killed,
// would keep its FUSE connection alive and nobody would answer it. The child holds no
// descriptor of ours but those in `keep`, and is killed when this thread ends.
//
// After a fork in a process with threads only system calls are safe: `call` must not
// allocate or take a lock; whatever it needs is made before.
template<typename Call>
int callInChild(Call&& call, std::initializer_list<int> keep = {});

// The same, waiting only while `worthWaiting` (asked every 100 ms) says so: nothing once it
// has given up. The child is then left to end by itself (a call held up on a file system
// that does not answer cannot be killed), and reaped when it does.
template<typename Call>
std::optional<int> callInChildWhile(Call&& call, const std::function<bool()>& worthWaiting,
                                    std::initializer_list<int> keep = {});

namespace detail {
int callInChild(int (*call)(void*), void* context, std::initializer_list<int> keep);
std::optional<int> callInChildWhile(int (*call)(void*), void* context, const std::function<bool()>& worthWaiting,
                                    std::initializer_list<int> keep);
}

template<typename Call>
int callInChild(Call&& call, std::initializer_list<int> keep)
{
    return detail::callInChild([](void* c) { return (*static_cast<Call*>(c))(); }, &call, keep);
}

template<typename Call>
std::optional<int> callInChildWhile(Call&& call, const std::function<bool()>& worthWaiting,
                                    std::initializer_list<int> keep)
{
    return detail::callInChildWhile([](void* c) { return (*static_cast<Call*>(c))(); }, &call, worthWaiting, keep);
}

} // namespace corbenix
