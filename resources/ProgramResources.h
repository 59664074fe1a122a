#pragma once
// The program module's resource table, built from resources/resources.txt.

#include "oslayer/Resources.h"

/// The module handle of the program's own resources.
oslayer::ModuleHandle programResources();
