#pragma once

#include <initializer_list>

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

namespace detail {
int callInChild(int (*call)(void*), void* context, std::initializer_list<int> keep);
}

template<typename Call>
int callInChild(Call&& call, std::initializer_list<int> keep)
{
    return detail::callInChild([](void* c) { return (*static_cast<Call*>(c))(); }, &call, keep);
}

} // namespace corbenix
