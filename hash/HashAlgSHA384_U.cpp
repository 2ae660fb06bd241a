/*
 * Sets up the SHA-384 component with its title and 384-bit size.
 */
#include "hash/HashAlgSHA384_U.h"

THashAlgSHA384::THashAlgSHA384(TComponent* owner)
    : TEngineHashAlg(owner, "SHA-384", 384)
{
}
