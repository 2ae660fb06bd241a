#pragma once

// Passwords and keys pass through this process: none of its memory may reach a core file,
// and other processes of the same user may not read it through /proc/PID/mem or ptrace.
void protectProcessMemory();
