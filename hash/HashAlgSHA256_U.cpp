/*
 * Sets up the SHA-256 component with its title and 256-bit size.
 */
#include "hash/HashAlgSHA256_U.h"

THashAlgSHA256::THashAlgSHA256(TComponent* owner)
    : TEngineHashAlg(owner, "SHA-256", 256)
{
}
