#include "HealthReport.h"
