// Filled in by its own change.
#include "batch/job_script.h"
