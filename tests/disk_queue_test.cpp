#include <gtest/gtest.h>

#include "publishing/disk_queue.h"
