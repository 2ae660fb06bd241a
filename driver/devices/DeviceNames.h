#pragma once

#include <optional>
#include <string>
#include <string_view>

// The names of the driver's devices and their numbers: disks 0..N-1 are "\\.\Corbenix0" ...
// in user mode and "\Device\Corbenix\Corbenix0" ... in kernel mode, CDs N..2N-1 are
// "\\.\CorbenixCd0" ... and "\Device\Corbenix\CorbenixCd0" ...; N is the devices per kind.
namespace corbenix::devicenames {

// The device a name stands for, in either form; nothing for any other name, one past the
// devices there are, or a number written otherwise than the driver writes it (leading zeros).
std::optional<int> deviceOf(std::string_view name, int perKind);

std::string userName(int device, int perKind);   // "\\.\CorbenixCd1"
std::string kernelName(int device, int perKind); // "\Device\Corbenix\CorbenixCd1"
std::string fileName(int device, int perKind);   // "CorbenixCd1": its plaintext file's name

} // namespace corbenix::devicenames
