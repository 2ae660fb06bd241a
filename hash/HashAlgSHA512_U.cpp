/*
 * Sets up the SHA-512 component with its title and 512-bit size.
 */
#include "hash/HashAlgSHA512_U.h"

THashAlgSHA512::THashAlgSHA512(TComponent* owner)
    : TEngineHashAlg(owner, "SHA-512", 512)
{
}
