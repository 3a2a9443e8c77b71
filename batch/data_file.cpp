// Filled in by its own change.
#include "batch/data_file.h"
