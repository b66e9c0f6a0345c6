#include "acquisition/alarm_log.h"

#include <gtest/gtest.h>
