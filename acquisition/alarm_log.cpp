#include "acquisition/alarm_log.h"
