#include "acquisition/history_reader.h"

#include <gtest/gtest.h>
