/*
 * Maps an error code to fixed English text through a single switch. It keeps no state, so a caller
 * may ask for any number at any time without touching a component's last error.
 */
#include "component/KestConsts_U.h"

// The parameter is a plain integer, not an enum, so no compiler warning points out a constant
// without a case; a new code needs its own entry here to have a text.
std::string KestErrorText(std::int32_t code)
{
    switch (code) {
    case errNotActive:
        return "Component not active";
    case errDriverFailure:
        return "Driver failure";
    case errUserCancel:
        return "User cancelled operation";
    case errWrongPassword:
        return "Wrong password entered";
    case errVolumeNotFound:
        return "Volume file not found";
    case errInvalidDrive:
        return "Invalid drive";
    case errMountFailure:
        return "Mount failure";
    case errDismountFailure:
        return "Dismount failure";
    case errFilesOpen:
        return "Files open on volume";
    case errStillStreaming:
        return "Can't dismount while still streaming data, or was doing so in the last few seconds";
    case errNotEncryptedVolume:
        return "File is not an encrypted volume";
    case errFileNotLocated:
        return "Unable to locate file";
    case errRecursiveDismount:
        return "Dismounting recursivly mounted drive";
    case errInsufficientRights:
        return "Insufficient rights";
    case errNotOnWin9x:
        return "Operation not available under Windows 95/98/ME";
    case errNotOnWinNT:
        return "Operation not available under Windows NT/2000";
    case errNoFreeDriveLetters:
        return "There are no free drive letters";
    case errUnknownAlgorithm:
        return "Unknown algorithm";
    case errUnknownKeyGenerator:
        return "Unknown key generator";
    case errCompressedVolume:
        return "Can't mount compressed volume";
    case errUnknown:
        return "Unknown error";
    default:
        // An empty text does not mean success: errNone and errNoFreeDevice both end here, so
        // callers must test the code itself.
        return "";
    }
}
