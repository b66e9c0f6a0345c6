#include "acquisition/history_reader.h"
