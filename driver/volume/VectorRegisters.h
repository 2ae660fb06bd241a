#pragma once

namespace corbenix {

// Sets every vector register of the calling thread to zero. Copies and ciphers leave what
// they moved in these registers (glibc's memcpy uses the widest ones the processor has, AES
// instructions keep the round keys there), and anything that later saves the registers to
// memory (a signal frame, the dynamic linker resolving a symbol) would put those key bytes
// on an ordinary stack, outside the locked pages. Called right after key material passed
// through, before any call that could save them.
void clearVectorRegisters() noexcept;

} // namespace corbenix
