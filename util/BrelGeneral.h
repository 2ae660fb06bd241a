#pragma once

// The small routines the dialogs share, one file for each job: where a file dialog starts,
// switching controls on and off, and a file's version record.
#include "util/BrelControlEnabling.h"
#include "util/BrelFileDialogStart.h"
#include "util/BrelVersionRecord.h"
