#include "publishing/disk_queue.h"
