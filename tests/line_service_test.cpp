#include <gtest/gtest.h>

#include "service/line_service.h"
