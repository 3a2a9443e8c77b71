// Filled in by its own change.
#include "batch/journal.h"
